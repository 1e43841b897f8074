#include "pkg/server/auth.h"

#include <cstddef>

#include "platform/log/log.h"

namespace server {

namespace http = platform::http;

namespace {
namespace log = platform::log;

// The API's answer shape, as the ping writes it: keys in byte order, nothing as null.
constexpr std::string_view kUnauthorized =
    R"({"data":null,"message":"unauthorized","status":"error"})"
    "\n";

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

bool space(char c) { return c == ' ' || c == '\t'; }

bool sameLetters(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// One Authorization value against token: auth-scheme 1*SP token68 (RFC 7235), the scheme in any
// letter case.
Credentials checkValue(std::string_view v, std::string_view token) {
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  const std::size_t sp = v.find(' ');
  if (!sameLetters(v.substr(0, sp), "bearer")) return Credentials::Missing;
  if (sp == std::string_view::npos) return Credentials::Invalid;
  std::string_view presented = v.substr(sp);
  while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
  if (!ValidToken(presented)) return Credentials::Invalid;
  return TokensEqual(presented, token) ? Credentials::Accepted : Credentials::Invalid;
}

}  // namespace

bool ValidToken(std::string_view token) {
  std::size_t i = 0;
  while (i < token.size() && tokenChar(token[i])) ++i;
  if (i == 0) return false;
  while (i < token.size() && token[i] == '=') ++i;
  return i == token.size();
}

bool TokensEqual(std::string_view presented, std::string_view expected) {
  // Every byte of expected is looked at whatever came; volatile keeps the compiler from turning
  // the fold into a loop that stops at the first difference.
  volatile unsigned char diff = presented.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    diff = diff | static_cast<unsigned char>(p ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

Credentials Check(const http::Request& r, std::string_view token) {
  if (token.empty()) return Credentials::Accepted;
  bool found = false;
  std::string_view value;
  for (const auto& [name, v] : r.Headers.Fields()) {
    if (!sameLetters(name, "authorization")) continue;
    // Two credentials make the request ambiguous: neither is taken.
    if (found) return Credentials::Invalid;
    found = true;
    value = v;
  }
  if (!found) return Credentials::Missing;
  return checkValue(value, token);
}

void WriteUnauthorized(http::ResponseWriter& w, Credentials why) {
  w.Headers().Set("WWW-Authenticate",
                  why == Credentials::Invalid ? R"(Bearer error="invalid_token")" : "Bearer");
  w.Headers().Set("Content-Type", "application/json; charset=UTF-8");
  w.WriteHeader(401);
  w.Write(kUnauthorized);
}

http::Handler RequireToken(http::Handler next, std::string token) {
  if (token.empty()) return next;
  return [next = std::move(next), token = std::move(token)](http::ResponseWriter& w,
                                                            http::Request& r) {
    const Credentials c = Check(r, token);
    if (c == Credentials::Accepted) return next(w, r);
    // The path only: a client may have put the token in the query string.
    log::Debug()
        .Str("method", r.Method)
        .Str("path", r.Url.Path)
        .Str("remote", r.RemoteAddr)
        .Msg("unauthorized request");
    WriteUnauthorized(w, c);
  };
}

}  // namespace server
