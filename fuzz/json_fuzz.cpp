// Feeds any bytes to the JSON reader and the record codec. The first byte picks a record type, a
// starting state and strictness; the rest is the JSON input. Whatever a record reads must write
// without error and read back equal, and writing it again must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "platform/json/decoder.h"
#include "platform/json/proto.h"
#include "platform/json/testing/random_record.h"
#include "records.pb.h"

namespace json = platform::json;
namespace errors = platform::errors;
namespace pb = google::protobuf;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  abort();
}

void registerRules() {
  json::RegisterRules("jsontest.Config", {.oneofsAsObjects = true});
  json::MessageRules filter;
  filter.extraKeys = {"idValue"};
  filter.afterRead = [](pb::Message& m, const json::ExtraKeys& extra, json::Reader& r) {
    int64_t id = 0;
    if (auto v = extra.Get("idValue")) {
      json::Reader::Scope scope(r, "idValue");
      if (auto err = r.Int(*v, id)) return err;
    }
    auto& f = static_cast<jsontest::Filter&>(m);
    if (f.value() == "#id#") f.clear_value();
    if (id != 0) {
      f.set_value(std::to_string(id));
      f.set_operator_("=");
      f.set_condition("AND");
    }
    return errors::Error();
  };
  json::RegisterRules("jsontest.Filter", std::move(filter));
}

// Touches every node of a value so that the tree's links are walked.
size_t walk(json::Value v) {
  size_t n = 1;
  switch (v.kind()) {
    case json::Kind::Array:
      for (json::Value e : v.Elements()) n += walk(e);
      break;
    case json::Kind::Object:
      for (auto [k, e] : v.Members()) n += k.size() + walk(e);
      break;
    case json::Kind::String:
    case json::Kind::Number:
      n += v.Text().size();
      break;
    default:
      break;
  }
  return n;
}

std::unique_ptr<pb::Message> pick(uint8_t sel) {
  switch (sel % 8) {
    case 0:
      return std::make_unique<jsontest::Tag>();
    case 1:
      return std::make_unique<jsontest::Identification>();
    case 2:
      return std::make_unique<jsontest::Scalars>();
    case 3:
      return std::make_unique<jsontest::Node>();
    case 4: {
      // A held member gives the oneof object something to fill.
      auto c = std::make_unique<jsontest::Config>();
      switch ((sel >> 3) % 4) {
        case 1:
          c->mutable_sap_idoc();
          break;
        case 2:
          c->mutable_common();
          break;
        case 3:
          c->set_note_text("");
          break;
      }
      return c;
    }
    case 5:
      return std::make_unique<jsontest::PlainConfig>();
    case 6:
      return std::make_unique<jsontest::Filter>();
    default:
      return std::make_unique<jsontest::Log>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (registerRules(), true);
  (void)registered;
  if (size == 0) return 0;
  uint8_t sel = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  // Values one after another until the input ends or fails.
  json::Decoder d(in);
  size_t last = 0;
  for (;;) {
    auto doc = d.Next();
    if (!doc) break;
    walk(doc->Root());
    if (d.Offset() <= last && d.Offset() != 0) fail("decoder made no progress", std::string(in));
    last = d.Offset();
    if (d.Offset() > in.size()) fail("decoder read past its input", std::string(in));
  }

  auto m = pick(sel);
  json::Options opts{.disallowUnknownFields = (sel & 0x80) != 0};
  if (json::Unmarshal(in, *m, opts)) return 0;

  auto text = json::Marshal(*m);
  if (!text) fail("a record read from JSON does not write", text.error().Text());
  std::unique_ptr<pb::Message> back(m->New());
  json::testing::PrepareOneofs(*m, *back);
  if (auto err = json::Unmarshal(*text, *back, {.disallowUnknownFields = true})) {
    fail("written JSON does not read back", err.Text() + "\n" + *text);
  }
  json::testing::ClearNegativeZeros(*m);
  if (!pb::util::MessageDifferencer::Equals(*m, *back)) {
    fail("record changed in a round trip",
         *text + "\n" + m->ShortDebugString() + "\n" + back->ShortDebugString());
  }
  auto again = json::Marshal(*back);
  if (!again || *again != *text) fail("writing is not stable", *text);
  return 0;
}
