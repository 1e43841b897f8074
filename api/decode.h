// Strict reading of a JSON request body into a record, with the answer a client gets for each way
// its body can be wrong.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "platform/errors/errors.h"
#include "platform/http/message.h"

namespace api {

// Bodies longer than this are refused with 413.
inline constexpr std::size_t kMaxBodyBytes = 1048576;
// The only Content-Type accepted, compared as is: no parameters, no other letter case.
inline constexpr std::string_view kJSONContentType = "application/json";

// A body the client got wrong: the status and the text to answer with. Created for each failure;
// find it in a chain with platform::errors::As<api::MalformedRequest>.
class MalformedRequest : public platform::errors::ErrorBase {
 public:
  MalformedRequest(int status, std::string msg) : Status(status), Msg(std::move(msg)) {}
  std::string Text() const override { return Msg; }

  int Status;
  std::string Msg;
};

// Fills target from the request's body: exactly one JSON value, keys matched exactly or else
// regardless of letter case, unknown keys refused. Returns a MalformedRequest for a fault of the
// request (400, 413 or 415), any other failure (a body that could not be received) unchanged.
// A body over kMaxBodyBytes also marks the connection to be closed after the answer.
platform::errors::Error DecodeJSONBody(platform::http::ResponseWriter& w,
                                       platform::http::Request& r,
                                       google::protobuf::Message& target);

// The decoding step of DecodeJSONBody for a body already received, with the same results.
platform::errors::Error decodeBody(std::string_view body, google::protobuf::Message& target);

}  // namespace api
