// Feeds any body to DecodeJSONBody, without sockets. The first byte picks the Content-Type header
// and the record type; the rest is the body. Besides crashes it checks what a client relies on: a
// refusal is a MalformedRequest with 400, 413 or 415 and a one-line text, or the read failure
// itself; an accepted record writes back to JSON that decodes again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/util/message_differencer.h>

#include "Quorix/model/identification.pb.h"
#include "Quorix/model/network.pb.h"
#include "api/decode.h"
#include "platform/json/proto.h"

namespace {

namespace http = platform::http;
namespace json = platform::json;
namespace errors = platform::errors;
namespace pb = google::protobuf;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

const char* const kTypes[] = {nullptr, "", "application/json", "application/json; charset=utf-8"};

std::unique_ptr<pb::Message> newRecord(std::uint8_t pick) {
  if (pick & 4) return std::make_unique<Quorix::model::Identification>();
  return std::make_unique<Quorix::model::Network>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  http::Request r;
  r.Method = "POST";
  r.Target = "/api/config/network";
  if (const char* type = kTypes[pick & 3]) r.Headers.Add("Content-Type", type);
  r.SetBody(std::string(body));
  http::ResponseWriter w;
  auto target = newRecord(pick);
  errors::Error err = api::DecodeJSONBody(w, r, *target);

  if (err) {
    auto* bad = errors::As<api::MalformedRequest>(err);
    if (!bad) fail("not a MalformedRequest", err.Text());
    const bool tooLarge = body.size() > api::kMaxBodyBytes;
    if (bad->Status != 400 && bad->Status != 415 && !(bad->Status == 413 && tooLarge)) {
      fail("status", std::to_string(bad->Status));
    }
    if (bad->Msg.empty() || bad->Msg.find_first_of("\r\n") != std::string::npos) {
      fail("answer text", bad->Msg);
    }
    if (bad->Status == 415 && (pick & 3) != 3) fail("415 for an accepted type", bad->Msg);
    if (w.Written() || w.Closing() != (bad->Status == 413)) fail("decoder answered", bad->Msg);
    return 0;
  }
  if ((pick & 3) == 3) fail("parameters accepted", std::string(body));

  auto text = json::Marshal(*target);
  if (!text) fail("write", text.error().Text());
  auto again = newRecord(pick);
  if (auto e = api::decodeBody(*text, *again)) fail("read back", e.Text() + "\n" + *text);
  if (!pb::util::MessageDifferencer::Equals(*target, *again)) fail("round trip", *text);
  return 0;
}
