#include "pkg/server/auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "pkg/server/server.h"
#include "pkg/server/server_test_fixture.h"
#include "platform/http/testing/client.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

namespace {

namespace http = platform::http;
namespace log = platform::log;
namespace errors = platform::errors;
namespace context = platform::context;
using server::Credentials;

constexpr const char* kToken = "s3cret-Token_1.2~3+4/5==";

http::Request withHeaders(std::vector<std::pair<std::string, std::string>> headers,
                          std::string query = "") {
  http::Request r;
  r.Method = "GET";
  r.Url.Path = "/api/status/ping";
  r.Url.RawQuery = std::move(query);
  for (const auto& [k, v] : headers) r.Headers.Add(k, v);
  return r;
}

TEST(AuthCheck, Credentials) {
  const std::string right = std::string("Bearer ") + kToken;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    std::string token;
    Credentials want;
  } cases[] = {
      {"absent", {}, "", kToken, Credentials::Missing},
      {"right", {{"Authorization", right}}, "", kToken, Credentials::Accepted},
      {"wrong", {{"Authorization", "Bearer nope"}}, "", kToken, Credentials::Invalid},
      {"wrong last byte",
       {{"Authorization", right.substr(0, right.size() - 1) + "A"}},
       "",
       kToken,
       Credentials::Invalid},
      {"prefix of the token",
       {{"Authorization", right.substr(0, right.size() - 3)}},
       "",
       kToken,
       Credentials::Invalid},
      {"token and more", {{"Authorization", right + "x"}}, "", kToken, Credentials::Invalid},
      {"scheme Basic",
       {{"Authorization", "Basic dXNlcjpzM2NyZXQ="}},
       "",
       kToken,
       Credentials::Missing},
      {"token without scheme", {{"Authorization", kToken}}, "", kToken, Credentials::Missing},
      {"scheme lower case",
       {{"Authorization", std::string("bearer ") + kToken}},
       "",
       kToken,
       Credentials::Accepted},
      {"scheme upper case",
       {{"Authorization", std::string("BEARER ") + kToken}},
       "",
       kToken,
       Credentials::Accepted},
      {"header name lower case", {{"authorization", right}}, "", kToken, Credentials::Accepted},
      {"several spaces",
       {{"Authorization", std::string("Bearer   ") + kToken}},
       "",
       kToken,
       Credentials::Accepted},
      {"scheme alone", {{"Authorization", "Bearer"}}, "", kToken, Credentials::Invalid},
      {"scheme and spaces", {{"Authorization", "Bearer   "}}, "", kToken, Credentials::Invalid},
      {"token with a space inside",
       {{"Authorization", std::string("Bearer ") + kToken + " x"}},
       "",
       kToken,
       Credentials::Invalid},
      {"scheme glued to the token",
       {{"Authorization", std::string("Bearer") + kToken}},
       "",
       kToken,
       Credentials::Missing},
      {"token in the query",
       {},
       std::string("access_token=") + kToken,
       kToken,
       Credentials::Missing},
      {"token in the query, wrong header",
       {{"Authorization", "Bearer nope"}},
       std::string("access_token=") + kToken,
       kToken,
       Credentials::Invalid},
      {"right one and a wrong one",
       {{"Authorization", right}, {"Authorization", "Bearer nope"}},
       "",
       kToken,
       Credentials::Invalid},
      {"right one twice",
       {{"Authorization", right}, {"Authorization", right}},
       "",
       kToken,
       Credentials::Invalid},
      {"other header carries it", {{"X-Token", right}}, "", kToken, Credentials::Missing},
      {"open: absent", {}, "", "", Credentials::Accepted},
      {"open: any header", {{"Authorization", "Bearer nope"}}, "", "", Credentials::Accepted},
  };
  for (const auto& c : cases) {
    auto r = withHeaders(c.headers, c.query);
    EXPECT_EQ(server::Check(r, c.token), c.want) << c.name;
  }
}

TEST(AuthCheck, TokensEqual) {
  struct Case {
    std::string presented;
    std::string expected;
    bool equal;
  } cases[] = {
      {"abc", "abc", true},
      {"", "", true},
      {"abd", "abc", false},
      {"xbc", "abc", false},
      {"ab", "abc", false},
      {"abcd", "abc", false},
      {"", "abc", false},
      {"abc", "", false},
      // A shorter text is not padded into a match.
      {"ab", std::string("ab\0", 3), false},
      {std::string("ab\0", 3), "ab", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::TokensEqual(c.presented, c.expected), c.equal)
        << '"' << c.presented << "\" vs \"" << c.expected << '"';
  }
}

TEST(AuthCheck, ValidToken) {
  for (const char* good : {"a", "Z9", "s3cret-Token_1.2~3+4/5", "abc=", "abc==", "-._~+/"}) {
    EXPECT_TRUE(server::ValidToken(good)) << good;
  }
  for (const char* bad :
       {"", "=", "==abc", "ab=c", "a b", " abc", "abc ", "a\tb", "a\"b", "a,b", "é", "a\nb"}) {
    EXPECT_FALSE(server::ValidToken(bad)) << bad;
  }
}

// The server with a token, on a loopback port of its own; the Network route counts its calls.
class TokenServer : public server::testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    log::SetLevel(log::Level::Trace);
  }
  void Start(std::string token) {
    http::Router r(true);
    ASSERT_FALSE(r.Handle("Ping", "GET", "/api/status/ping",
                          [](http::ResponseWriter& w, http::Request&) { w.Write("pong"); }));
    ASSERT_FALSE(r.Handle("Network", "POST", "/api/config/network",
                          [this](http::ResponseWriter& w, http::Request&) {
                            ++stored;
                            w.Write("{}\n");
                          }));
    ApiTest::Start(std::move(r), std::move(token));
  }
  http::testing::Response Send(const std::string& request) {
    auto res = http::testing::RoundTrip(addr, request);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().Text());
    return res ? *res : http::testing::Response{};
  }

  std::atomic<int> stored{0};
};

constexpr const char* kUnauthorizedBody =
    "{\"data\":null,\"message\":\"unauthorized\",\"status\":\"error\"}\n";

TEST_F(TokenServer, EveryRequestNeedsTheTokenBeforeRouting) {
  Start(kToken);
  const std::string right = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string wrong = "Authorization: Bearer s3cret-Token\r\n";
  const std::string body = "Content-Length: 2\r\n\r\n{}";
  struct Case {
    std::string request;
    int status;
    std::string challenge;  // WWW-Authenticate, "" when there must be none
    std::string body;
  } cases[] = {
      {"GET /api/status/ping HTTP/1.1\r\nHost: t\r\n\r\n", 401, "Bearer", kUnauthorizedBody},
      {"GET /api/status/ping HTTP/1.1\r\nHost: t\r\n" + wrong + "\r\n", 401,
       "Bearer error=\"invalid_token\"", kUnauthorizedBody},
      {"GET /api/status/ping HTTP/1.1\r\nHost: t\r\n" + right + "\r\n", 200, "", "pong"},
      {"GET /api/status/ping HTTP/1.1\r\nHost: t\r\nAuthorization: bearer " + std::string(kToken) +
           "\r\n\r\n",
       200, "", "pong"},
      {"GET /api/status/ping HTTP/1.1\r\nHost: t\r\nAuthorization: Basic czNjcmV0\r\n\r\n", 401,
       "Bearer", kUnauthorizedBody},
      {"GET /api/status/ping?access_token=" + std::string(kToken) + " HTTP/1.1\r\nHost: t\r\n\r\n",
       401, "Bearer", kUnauthorizedBody},
      {"POST /api/config/network HTTP/1.1\r\nHost: t\r\n" + body, 401, "Bearer", kUnauthorizedBody},
      {"POST /api/config/network HTTP/1.1\r\nHost: t\r\n" + wrong + body, 401,
       "Bearer error=\"invalid_token\"", kUnauthorizedBody},
      // Unknown paths, other methods and redirects say nothing about the routes without it.
      {"GET /api/status/pong HTTP/1.1\r\nHost: t\r\n\r\n", 401, "Bearer", kUnauthorizedBody},
      {"GET /api/config/network HTTP/1.1\r\nHost: t\r\n\r\n", 401, "Bearer", kUnauthorizedBody},
      {"GET /api/status/ping/ HTTP/1.1\r\nHost: t\r\n\r\n", 401, "Bearer", kUnauthorizedBody},
      {"GET /api/status/pong HTTP/1.1\r\nHost: t\r\n" + right + "\r\n", 404, "",
       "404 page not found\n"},
      {"GET /api/config/network HTTP/1.1\r\nHost: t\r\n" + right + "\r\n", 405, "", ""},
  };
  for (const auto& c : cases) {
    auto res = Send(c.request);
    EXPECT_EQ(res.status, c.status) << c.request;
    EXPECT_EQ(res.Get("WWW-Authenticate"), c.challenge) << c.request;
    EXPECT_EQ(res.body, c.body) << c.request;
    if (c.status == 401) {
      EXPECT_EQ(res.Get("Content-Type"), "application/json; charset=UTF-8") << c.request;
    }
  }
  EXPECT_EQ(stored.load(), 0) << "a refused request reached the handler";

  auto res = Send("POST /api/config/network HTTP/1.1\r\nHost: t\r\n" + right + body);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(stored.load(), 1);

  // Neither a refusal nor a served request writes the token anywhere.
  for (const auto& line : logs->Lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
  EXPECT_FALSE(logs->Messages().empty());
}

TEST_F(TokenServer, RefusalKeepsTheConnection) {
  Start(kToken);
  auto c = http::testing::Client::Dial(addr);
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->Send("GET /api/status/ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto first = c->Read();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 401);
  ASSERT_FALSE(c->Send("GET /api/status/ping HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                       std::string(kToken) + "\r\n\r\n"));
  auto second = c->Read();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 200);
}

TEST_F(TokenServer, EmptyTokenServesEveryone) {
  Start("");
  auto res = Send("GET /api/status/ping HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.Has("WWW-Authenticate"));
  res = Send("POST /api/config/network HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(stored.load(), 1);
}

}  // namespace
