// Feeds any bytes to the record codec as JSON for one of the real record types of both libraries.
// The first byte picks the type among all of them, the second whether unknown keys are refused
// and which one-of member the record holds before reading; the rest is the JSON input. Whatever a
// record reads must write without error and read back equal, and writing it again must give the
// same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>

#include "Quorix/model/testing/record_types.h"
#include "platform/json/proto.h"
#include "platform/json/testing/random_record.h"

namespace json = platform::json;
namespace pb = google::protobuf;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  abort();
}

const std::vector<const pb::Descriptor*>& types() {
  static const auto all = records::testing::AllRecordTypes();
  return all;
}

// A held member gives a one-of written as an object something to fill: choice 0 holds none,
// choice i the i-th member of the record's first one-of.
void holdMember(pb::Message& m, unsigned choice) {
  const pb::Descriptor* d = m.GetDescriptor();
  if (d->real_oneof_decl_count() == 0) return;
  const pb::OneofDescriptor* o = d->oneof_decl(0);  // real ones come before synthetic ones
  choice %= static_cast<unsigned>(o->field_count()) + 1;
  if (choice == 0) return;
  const pb::FieldDescriptor* f = o->field(static_cast<int>(choice) - 1);
  if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    m.GetReflection()->MutableMessage(&m, f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& all = types();
  if (all.empty()) fail("no record types in the generated pool", "");
  if (size < 2) return 0;
  const pb::Descriptor* d = all[data[0] % all.size()];
  const uint8_t flags = data[1];
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(d);
  std::unique_ptr<pb::Message> m(prototype->New());
  holdMember(*m, flags >> 1);
  json::Options opts{.disallowUnknownFields = (flags & 1) != 0};
  if (json::Unmarshal(in, *m, opts)) return 0;

  auto text = json::Marshal(*m);
  if (!text) fail("a record read from JSON does not write", text.error().Text());
  std::unique_ptr<pb::Message> back(prototype->New());
  json::testing::PrepareOneofs(*m, *back);
  if (auto err = json::Unmarshal(*text, *back, {.disallowUnknownFields = true})) {
    fail("written JSON does not read back", d->full_name() + ": " + err.Text() + "\n" + *text);
  }
  json::testing::ClearNegativeZeros(*m);
  if (!pb::util::MessageDifferencer::Equals(*m, *back)) {
    fail("record changed in a round trip", d->full_name() + "\n" + *text + "\n" +
                                               m->ShortDebugString() + "\n" +
                                               back->ShortDebugString());
  }
  auto again = json::Marshal(*back);
  if (!again || *again != *text) fail("writing is not stable", *text);
  return 0;
}
