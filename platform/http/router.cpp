/*
 * Routes requests by exact method and path. Match first redirects a path that is not in canonical
 * form, then scans routes in insertion order. Paths are compared exactly or, in strict-slash mode,
 * ignoring one trailing slash, and the result is a route, a redirect, a 405 or a 404. ServeHTTP
 * turns that decision into a handler call or a bare response, and isCleanPath lets Match skip
 * building a cleaned copy for a path that is already canonical.
 */
#include "platform/http/router.h"

#include "platform/http/url.h"

namespace platform::http {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = CleanPath(rooted);
  // An unrooted input was rooted above, so "a/" becomes "/a/". The input's trailing slash is then
  // appended to CleanPath's result unless that result is the root, so "/a/./" ends as "/a/".
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (std::size_t i = 1; i < p.size();) {
    // find returns npos for the last segment and min clamps it to the end. A trailing slash leaves
    // i equal to the size, which ends the loop without yielding an empty segment, so "/a/" counts
    // as clean.
    std::size_t j = std::min(p.find('/', i), p.size());
    std::string_view seg = p.substr(i, j - i);
    // An empty segment means a doubled slash, as in "//a". Only segments that are exactly "." or
    // ".." count as dot segments, so "/..." and "/a.." pass.
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

errors::Error Router::Handle(std::string name, std::string method, std::string path,
                             Handler handler) {
  if (path.empty() || path[0] != '/') {
    return errors::Newf("route %s: path must start with a slash, got \"%s\"", name, path);
  }
  routes_.push_back(Route{std::move(name), std::move(method), std::move(path), std::move(handler)});
  return {};
}

Router::Decision Router::Match(std::string_view method, const URL& url) const {
  Decision d;
  const std::string& path = url.Path;
  // The clean redirect comes before any method check, so even a PUT to "//a" gets a 301 to "/a".
  if (!isCleanPath(path)) {
    if (std::string clean = cleanPath(path); clean != path) {
      // Copying the whole URL keeps its query and any scheme and host, so "/x/../a?q" redirects to
      // "/a?q".
      URL to = url;
      to.Path = std::move(clean);
      d.kind = Decision::Kind::CleanRedirect;
      d.location = to.String();
      return d;
    }
  }
  bool otherMethod = false;
  // The root "/" never counts as slashed, so it is never stripped or redirected.
  const bool slashed = path.size() > 1 && path.back() == '/';
  for (const auto& route : routes_) {
    const bool routeSlashed = route.path.size() > 1 && route.path.back() == '/';
    bool pathMatches = path == route.path;
    if (!pathMatches && strictSlash_) {
      std::string_view base(route.path);
      if (routeSlashed) base.remove_suffix(1);
      std::string_view p(path);
      if (slashed) p.remove_suffix(1);
      pathMatches = p == base;
    }
    if (!pathMatches) continue;
    // A path match under another method is remembered and the scan goes on, so a later route with
    // the same path and this method still wins. Method names compare case-sensitively, so "get"
    // misses "GET".
    if (method != route.method) {
      otherMethod = true;
      continue;
    }
    // This is reached only with a matching method, so "PUT /a/" answers 405 rather than a
    // redirect.
    if (slashed != routeSlashed) {
      URL to = url;
      if (slashed) {
        to.Path.pop_back();
      } else {
        to.Path.push_back('/');
      }
      d.kind = Decision::Kind::SlashRedirect;
      d.location = to.String();
      return d;
    }
    d.kind = Decision::Kind::Route;
    d.route = &route;
    return d;
  }
  // A miss becomes 405 only when some route's path matched under another method.
  d.kind = otherMethod ? Decision::Kind::MethodNotAllowed : Decision::Kind::NotFound;
  return d;
}

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void notFound(ResponseWriter& w) { WriteError(w, "404 page not found", 404); }

}  // namespace

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  Decision d = Match(r.Method, r.Url);
  switch (d.kind) {
    case Decision::Kind::Route:
      // A route with an empty handler answers 404, as if it did not exist.
      if (d.route->handler) {
        d.route->handler(w, r);
      } else {
        notFound(w);
      }
      return;
    case Decision::Kind::CleanRedirect:
      w.Headers().Set("Location", d.location);
      w.WriteHeader(301);
      return;
    case Decision::Kind::SlashRedirect:
      w.Headers().Set("Location", d.location);
      // A browser shows the link if it does not follow the redirect by itself.
      if (r.Method == "GET" || r.Method == "HEAD") {
        w.Headers().Set("Content-Type", "text/html; charset=utf-8");
      }
      w.WriteHeader(301);
      // The location comes from the request's path, so it is escaped before it goes inside the
      // href attribute.
      if (r.Method == "GET")
        w.Write("<a href=\"" + htmlEscape(d.location) + "\">Moved Permanently</a>.\n\n");
      return;
    case Decision::Kind::MethodNotAllowed:
      w.WriteHeader(405);
      return;
    case Decision::Kind::NotFound:
      notFound(w);
      return;
  }
}

}  // namespace platform::http
