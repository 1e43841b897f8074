#include "api/decode.h"

#include <fmt/format.h>

#include "platform/json/decoder.h"
#include "platform/json/proto.h"
#include "platform/json/reader.h"

namespace api {

namespace errors = platform::errors;
namespace http = platform::http;

namespace {

namespace json = platform::json;

errors::Error malformed(int status, std::string msg) {
  return errors::Make<MalformedRequest>(status, std::move(msg));
}

// Turns a failure of reading or decoding the body into the client's answer. The order matters:
// the first test that fits decides.
errors::Error explain(const errors::Error& err) {
  if (auto* syntax = errors::As<json::SyntaxError>(err)) {
    return malformed(400, fmt::format("Request body contains badly-formed JSON (at position {})",
                                      syntax->Offset()));
  }
  if (errors::Is(err, json::ErrUnexpectedEndOfInput)) {
    return malformed(400, "Request body contains badly-formed JSON");
  }
  if (auto* kind = errors::As<json::KindError>(err)) {
    return malformed(
        400, fmt::format("Request body contains an invalid value for the {} field (at position {})",
                         json::Quote(kind->Field()), kind->Offset()));
  }
  if (auto* unknown = errors::As<json::UnknownFieldError>(err)) {
    return malformed(400, "Request body contains unknown field " + json::Quote(unknown->Key()));
  }
  if (errors::Is(err, json::ErrEndOfInput)) {
    return malformed(400, "Request body must not be empty");
  }
  if (errors::Is(err, http::ErrBodyTooLarge)) {
    return malformed(413, "Request body must not be larger than 1MB");
  }
  if (errors::As<http::MalformedBodyError>(err)) {
    return malformed(400, "Request body has a malformed transfer encoding");
  }
  return err;
}

}  // namespace

errors::Error decodeBody(std::string_view body, google::protobuf::Message& target) {
  json::Options opts;
  opts.disallowUnknownFields = true;
  json::Decoder dec(body, opts);
  auto doc = dec.Next();
  if (!doc) return explain(doc.error());
  json::Reader reader(opts);
  // null would read as "no change" and pass an empty record on as if the client had sent one.
  if (!doc->Root().IsObject()) {
    return explain(reader.Mismatch(doc->Root(), target.GetDescriptor()->full_name()));
  }
  if (auto err = json::ReadMessage(reader, doc->Root(), target)) return explain(err);
  // Blanks may follow the value; a second value, or anything that is not JSON, may not.
  auto rest = dec.Next();
  if (rest || !errors::Is(rest.error(), json::ErrEndOfInput)) {
    return malformed(400, "Request body must only contain a single JSON object");
  }
  return {};
}

errors::Error DecodeJSONBody(http::ResponseWriter& w, http::Request& r,
                             google::protobuf::Message& target) {
  if (std::string type = r.Headers.Get("Content-Type"); !type.empty() && type != kJSONContentType) {
    return malformed(415, "Content-Type header is not application/json");
  }
  auto body = r.ReadBody(kMaxBodyBytes);
  if (!body) {
    // The rest of an oversized body is still on the connection: it cannot carry another request.
    if (errors::Is(body.error(), http::ErrBodyTooLarge)) w.CloseAfterReply();
    return explain(body.error());
  }
  return decodeBody(*body, target);
}

}  // namespace api
