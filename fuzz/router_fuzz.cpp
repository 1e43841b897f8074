// Feeds arbitrary request targets to the router without sockets. Besides crashes it checks what
// a client relies on: a redirect points at a target that parses, carries no line break or blank,
// and is not redirected for cleaning again; the path that reaches a route is already clean.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/handlers.h"
#include "platform/http/router.h"
#include "platform/http/url.h"

namespace {

namespace http = platform::http;
using Kind = http::Router::Decision::Kind;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool isClean(std::string_view p) {
  return !p.empty() && p[0] == '/' && p.find("//") == std::string_view::npos &&
         p.find("/./") == std::string_view::npos && p.find("/../") == std::string_view::npos &&
         !p.ends_with("/.") && !p.ends_with("/..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Router router = api::NewRouter();
  static const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT"};
  if (size == 0) return 0;
  const char* method = kMethods[data[0] % 4];
  std::string_view target(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string clean = http::cleanPath(target);
  check(isClean(clean));
  check(http::cleanPath(clean) == clean);

  auto url = http::ParseRequestURI(target);
  if (!url) return 0;
  auto d = router.Match(method, *url);
  switch (d.kind) {
    case Kind::CleanRedirect:
    case Kind::SlashRedirect: {
      check(d.location.find_first_of("\r\n \t") == std::string::npos);
      auto next = http::ParseRequestURI(d.location);
      check(next.has_value());
      check(router.Match(method, *next).kind != Kind::CleanRedirect);
      break;
    }
    case Kind::Route:
      check(d.route != nullptr && isClean(url->Path));
      break;
    default:
      break;
  }
  // The whole answer, handlers included, without a socket.
  http::Request r;
  r.Method = method;
  r.Target = std::string(target);
  r.Url = *url;
  http::ResponseWriter w;
  router.ServeHTTP(w, r);
  check(w.Status() >= 200);
  return 0;
}
