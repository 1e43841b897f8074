// Bearer-token access to the local API: when a token is configured, a request is served only when
// its Authorization header carries that token; any other request gets 401 before routing.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/message.h"

namespace server {

// Whether a token may be configured: the characters a Bearer credential can carry (RFC 6750
// b64token: letters, digits, "-._~+/", then any '='), at least one.
bool ValidToken(std::string_view token);

// Equal texts, compared in time that depends only on the length of expected (the configured
// token), never on where the first difference lies or how long the presented text is.
bool TokensEqual(std::string_view presented, std::string_view expected);

// What the request's credentials are worth against token.
enum class Credentials {
  Accepted,
  Missing,  // no Authorization header, or one of another scheme
  Invalid,  // a Bearer credential that is not the token (or several Authorization headers)
};
// An empty token accepts every request. Only the Authorization header counts: a token in the query
// string is not a credential.
Credentials Check(const platform::http::Request& r, std::string_view token);

// The 401 answer: the API's JSON answer shape, and the challenge of RFC 6750 (with
// error="invalid_token" when a wrong credential came).
void WriteUnauthorized(platform::http::ResponseWriter& w, Credentials why);

// next behind the token check; next itself when token is empty.
platform::http::Handler RequireToken(platform::http::Handler next, std::string token);

}  // namespace server
