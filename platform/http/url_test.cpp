/*
 * Table tests for the URL code. They check which targets parse and into which parts, and which
 * targets are refused. They also check that EscapePath output parses back to the same path, that
 * String rebuilds a target, and that CleanPath gives the listed result and is stable when applied
 * twice.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

namespace {

namespace http = platform::http;

TEST(ParseRequestURI, Forms) {
  struct Case {
    const char* target;
    const char* scheme;
    const char* host;
    // This is a std::string so that the "/%00" case can hold an embedded NUL, which a C string
    // would cut off.
    std::string path;
    const char* query;
    bool force;
  } cases[] = {
      {"/", "", "", "/", "", false},
      {"/api/status/ping", "", "", "/api/status/ping", "", false},
      {"/api/status/ping?x=1&y=%20", "", "", "/api/status/ping", "x=1&y=%20", false},
      {"/a?", "", "", "/a", "", true},
      {"/a?b?c", "", "", "/a", "b?c", false},
      {"//api/status/ping", "", "", "//api/status/ping", "", false},
      {"/a%2Fb%20c", "", "", "/a/b c", "", false},
      {"/a+b", "", "", "/a+b", "", false},
      {"/%00", "", "", std::string("/\0", 2), "", false},
      {"http://example.com/x/y?z", "http", "example.com", "/x/y", "z", false},
      {"http://example.com:80", "http", "example.com:80", "", "", false},
      {"*", "", "", "*", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto u = http::ParseRequestURI(c.target);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->ForceQuery, c.force);
  }
}

// Covers a missing leading '/', broken or short escapes, schemes without "//" or starting with a
// digit, bad authority bytes, and control bytes or blanks in the path or the query.
TEST(ParseRequestURI, Refused) {
  for (const char* target :
       {"", "api/status", "%2F", "/%", "/%4", "/%zz", "/a%g0", "mailto:x", "http:/x", "1http://x/",
        "http://a b/", "http://a\"b/", "/a\tb", "/a?b\x01", "/a b", "/a\x7f", "/?\r\nX: y"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(http::ParseRequestURI(target).has_value());
  }
  auto u = http::ParseRequestURI("/a%zz");
  ASSERT_FALSE(u.has_value());
  // The message quotes the three bytes of the bad escape.
  EXPECT_EQ(u.error().Text(), "invalid URL escape \"%zz\"");
}

TEST(EscapePath, KeepsPathCharactersEncodesTheRest) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"/api/status/ping", "/api/status/ping"},
      {"/a b", "/a%20b"},
      {"/a?b#c", "/a%3Fb%23c"},
      {"/$&+,:;=@-_.~", "/$&+,:;=@-_.~"},
      {"/!*'()", "/%21%2A%27%28%29"},
      {"/\r\nLocation: x", "/%0D%0ALocation:%20x"},
      {std::string("/\0\xff", 3), "/%00%FF"},
      {"/%41", "/%2541"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::EscapePath(c.in), c.out) << c.in;
    // What we write must read back as the same path.
    auto back = http::ParseRequestURI(http::EscapePath(c.in));
    ASSERT_TRUE(back.has_value());
    // This holds because every input begins with '/', so the escaped text parses as origin-form.
    // "/%41" comes back as "/%41" and not "/A" because its '%' was written as "%25".
    EXPECT_EQ(back->Path, c.in);
  }
}

// The path is decoded and then escaped again, so "/a%2fb" comes back as "/a/b", while the query is
// copied as sent.
TEST(URL, StringRebuildsTheTarget) {
  struct Case {
    const char* target;
    const char* out;
  } cases[] = {
      {"/api/status/ping?x=1", "/api/status/ping?x=1"},
      {"/a%20b?", "/a%20b?"},
      {"/a%2fb", "/a/b"},
      {"http://h:1/p?q", "http://h:1/p?q"},
      {"http://h", "http://h"},
      {"*", "*"},
  };
  for (const auto& c : cases) {
    auto u = http::ParseRequestURI(c.target);
    ASSERT_TRUE(u.has_value()) << c.target;
    EXPECT_EQ(u->String(), c.out) << c.target;
  }
}

TEST(CleanPath, Lexical) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"/abc/def/", "/abc/def"},
      {"//abc//def//", "/abc/def"},
      {"/./abc/./def/.", "/abc/def"},
      {"/abc/../def", "/def"},
      {"/abc/def/../..", "/"},
      {"/../../abc", "/abc"},
      {"abc/../../def", "../def"},
      {"../..", "../.."},
      {"./", "."},
      {"abc/./../def", "def"},
      {"/...", "/..."},
      {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::CleanPath(c.in), c.out) << c.in;
    // Cleaning must be idempotent, meaning a cleaned path is already its own cleanest form.
    EXPECT_EQ(http::CleanPath(http::CleanPath(c.in)), c.out) << "not stable: " << c.in;
  }
}

}  // namespace
