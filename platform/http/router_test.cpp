/*
 * Tests the router's decisions and its path cleaning. A table of strict flag, method and target is
 * parsed with ParseRequestURI and run through Match on a sample router, checking the kind and
 * either the route's name or the redirect location. Further tests check that Handle refuses
 * unrooted paths and give cleanPath examples. They also compare isCleanPath with cleanPath over
 * every short path made of slash, dot and one letter.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/url.h"

namespace {

namespace http = platform::http;
using Kind = http::Router::Decision::Kind;

// Adds four routes in this order: GET /a, GET /dir/, POST /a and a second GET /a. Handle returns
// an empty error on success, so each EXPECT_FALSE confirms the route was added.
http::Router sample(bool strict) {
  http::Router r(strict);
  auto mark = [](const char* name) {
    return [name](http::ResponseWriter& w, http::Request&) { w.Write(name); };
  };
  EXPECT_FALSE(r.Handle("a", "GET", "/a", mark("a")));
  EXPECT_FALSE(r.Handle("dir", "GET", "/dir/", mark("dir")));
  EXPECT_FALSE(r.Handle("a-post", "POST", "/a", mark("a-post")));
  EXPECT_FALSE(r.Handle("a-again", "GET", "/a", mark("a-again")));  // shadowed by the first
  return r;
}

TEST(Router, Decisions) {
  struct Case {
    bool strict;
    const char* method;
    const char* target;
    Kind kind;
    const char* routeOrLocation;
  } cases[] = {
      {true, "GET", "/a", Kind::Route, "a"},
      {true, "POST", "/a", Kind::Route, "a-post"},
      {true, "GET", "/a?x=1", Kind::Route, "a"},
      {true, "GET", "/%61", Kind::Route, "a"},
      {true, "GET", "/a/", Kind::SlashRedirect, "/a"},
      {true, "GET", "/a/?x=1", Kind::SlashRedirect, "/a?x=1"},
      {true, "GET", "/dir", Kind::SlashRedirect, "/dir/"},
      {true, "GET", "/dir/", Kind::Route, "dir"},
      {true, "PUT", "/a", Kind::MethodNotAllowed, ""},
      {true, "PUT", "/a/", Kind::MethodNotAllowed, ""},
      {true, "get", "/a", Kind::MethodNotAllowed, ""},
      {true, "GET", "/A", Kind::NotFound, ""},
      {true, "GET", "/b", Kind::NotFound, ""},
      {true, "GET", "/", Kind::NotFound, ""},
      {true, "GET", "//a", Kind::CleanRedirect, "/a"},
      {true, "PUT", "//a", Kind::CleanRedirect, "/a"},
      {true, "GET", "/x/../a?q", Kind::CleanRedirect, "/a?q"},
      {true, "GET", "/./a", Kind::CleanRedirect, "/a"},
      {true, "GET", "/..", Kind::CleanRedirect, "/"},
      {true, "GET", "/a//", Kind::CleanRedirect, "/a/"},
      {true, "GET", "/b/./", Kind::CleanRedirect, "/b/"},
      {true, "GET", "/%2E%2E/a", Kind::CleanRedirect, "/a"},
      {true, "GET", "/%0D%0AX:y//", Kind::CleanRedirect, "/%0D%0AX:y/"},
      {true, "GET", "/a%20b/./", Kind::CleanRedirect, "/a%20b/"},
      {true, "GET", "*", Kind::CleanRedirect, "/%2A"},
      {true, "GET", "http://h//a", Kind::CleanRedirect, "http://h/a"},
      {true, "GET", "http://h/a/", Kind::SlashRedirect, "http://h/a"},
      {true, "GET", "http://h", Kind::CleanRedirect, "http://h/"},
      {false, "GET", "/a/", Kind::NotFound, ""},
      {false, "POST", "/a/", Kind::NotFound, ""},
      {false, "GET", "/dir", Kind::NotFound, ""},
      {false, "GET", "//a", Kind::CleanRedirect, "/a"},
  };
  // Both routers hold the same routes. The strict one redirects "/a/" to "/a", while the loose one
  // reports it not found, as the cases marked false show.
  const http::Router strict = sample(true);
  const http::Router loose = sample(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " " << c.target << (c.strict ? "" : " (loose)"));
    auto url = http::ParseRequestURI(c.target);
    ASSERT_TRUE(url.has_value()) << url.error().Text();
    auto d = (c.strict ? strict : loose).Match(c.method, *url);
    EXPECT_EQ(d.kind, c.kind);
    // routeOrLocation holds the route's name for a Route case and the expected location otherwise.
    // The location is empty for 405 and 404, because Match fills it only for redirects.
    if (c.kind == Kind::Route) {
      ASSERT_NE(d.route, nullptr);
      EXPECT_EQ(d.route->name, c.routeOrLocation);
    } else {
      EXPECT_EQ(d.location, c.routeOrLocation);
    }
  }
}

TEST(Router, RefusesPathsThatAreNotRooted) {
  http::Router r;
  for (const char* path : {"", "a", "*"}) {
    // A null handler is enough here. The path check refuses each of these before anything is
    // stored, which is why Routes() stays empty below.
    auto err = r.Handle("bad", "GET", path, nullptr);
    EXPECT_TRUE(err) << path;
  }
  EXPECT_TRUE(r.Routes().empty());
}

TEST(CleanPath, KeepsTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},           {"/", "/"},       {"a", "/a"},     {"a/", "/a/"},     {"//", "/"},
      {"/a//b/", "/a/b/"}, {"/a/./", "/a/"}, {"/a/../", "/"}, {"/../a/", "/a/"}, {"/a/b", "/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::cleanPath(c.in), c.out) << c.in;
}

// The router skips cleaning for paths the quick check calls clean, so the two must agree on every
// path: all strings of up to eight characters over the bytes that cleaning cares about.
TEST(CleanPath, QuickCheckAgreesWithCleaning) {
  const std::string alphabet = "/.a";
  // Each level holds every string of one length, built by appending each of the three characters
  // to the strings of the previous level, so level len has 3^len entries.
  std::vector<std::string> level = {""};
  int checked = 0;
  for (int len = 0; len <= 8; ++len) {
    std::vector<std::string> next;
    for (const auto& p : level) {
      // The empty string is checked too. isCleanPath rejects it and cleanPath turns it into "/",
      // so the two agree.
      EXPECT_EQ(http::isCleanPath(p), http::cleanPath(p) == p) << '"' << p << '"';
      ++checked;
      for (char c : alphabet) next.push_back(p + c);
    }
    level = std::move(next);
  }
  // That sum is 9841, since 3^9 is 19683 and (19683 - 1) / 2 gives 9841.
  EXPECT_EQ(checked, (6561 * 3 - 1) / 2);  // 3^0 + ... + 3^8
  // Segments that merely contain dots, such as "..." or ".b", are clean; only segments that are
  // exactly "." or ".." are not.
  for (const char* p : {"/api/status/ping", "/api/status/ping/", "/...", "/a/.b", "/a..", "/.a/"})
    EXPECT_TRUE(http::isCleanPath(p)) << p;
  // A doubled slash, a dot segment in the middle or at the end, a missing root and the empty path
  // each fail the quick check.
  for (const char* p : {"/api//status", "/api/./ping", "/api/status/..", "api/status", ""})
    EXPECT_FALSE(http::isCleanPath(p)) << p;
}

}  // namespace
