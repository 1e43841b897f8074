// An HTTP router: exact method-and-path routes tried in the order they were added, with redirects
// to the clean path and to the route's own trailing-slash form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/message.h"
#include "platform/http/url.h"

namespace platform::http {

struct Route {
  std::string name;
  std::string method;
  std::string path;
  Handler handler;  // empty: the route is known but answers as if it were not
};

class Router {
 public:
  // strictSlash: a path that differs from a route's only by a trailing slash is redirected to
  // the route's form instead of being unknown.
  explicit Router(bool strictSlash = true) : strictSlash_(strictSlash) {}

  // Adds a route after the others. A path that does not begin with '/' is refused.
  errors::Error Handle(std::string name, std::string method, std::string path, Handler handler);

  struct Decision {
    enum class Kind { Route, CleanRedirect, SlashRedirect, MethodNotAllowed, NotFound };
    Kind kind = Kind::NotFound;
    const Route* route = nullptr;  // Kind::Route
    std::string location;          // redirects
  };
  // Where a request with this method and target goes; no handler runs.
  Decision Match(std::string_view method, const URL& url) const;

  // Answers a request: the route's handler, a 301, a 405 or a 404.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  const std::vector<Route>& Routes() const { return routes_; }

 private:
  bool strictSlash_;
  std::vector<Route> routes_;
};

// The canonical form of a request path: rooted, without doubled slashes or dot segments,
// keeping a trailing slash.
std::string cleanPath(std::string_view p);
// Whether p is already in that form (then cleanPath(p) == p), found without building a copy.
bool isCleanPath(std::string_view p);

}  // namespace platform::http
