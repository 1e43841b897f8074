#include "pkg/client/transport.h"

#include <gtest/gtest.h>
#include "tests/support/env.h"

#include "tests/support/http_server.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpServer;
using testsupport::Request;
using testsupport::Response;

Client fastClient() {
  Client c = NewClient();
  c.connectTimeout = 1000ms;
  c.totalTimeout = 300ms;
  return c;
}

TEST(SendRequest, PostsBodyWithoutHeadersOfOurs) {
  HttpServer srv([](const Request&) { return Response{200, "{\"ok\":1}"}; });
  // A proxy in the environment must not be used.
  testsupport::SetEnv("http_proxy", "http://127.0.0.1:1");
  testsupport::SetEnv("HTTP_PROXY", "http://127.0.0.1:1");
  auto got = sendRequest(NewClient(), srv.Base() + "/api/v1/events/access", "POST", "{\"a\":1}");
  testsupport::UnsetEnv("http_proxy");
  testsupport::UnsetEnv("HTTP_PROXY");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "{\"ok\":1}");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/v1/events/access");
  EXPECT_EQ(r.body, "{\"a\":1}");
  EXPECT_EQ(r.Get("content-length"), "7");
  EXPECT_FALSE(r.Has("content-type"));
  EXPECT_FALSE(r.Has("accept"));
  EXPECT_FALSE(r.Has("expect"));
  EXPECT_EQ(r.Get("accept-encoding"), "gzip");
  EXPECT_TRUE(r.Has("user-agent"));
  EXPECT_EQ(r.Get("host"), "127.0.0.1:" + std::to_string(srv.Port()));
}

TEST(SendRequest, LargeBodyIsSentWithoutExpectContinue) {
  HttpServer srv([](const Request& r) { return Response{200, std::to_string(r.body.size())}; });
  std::string big(5000, 'x');
  auto got = sendRequest(fastClient(), srv.Base() + "/x", "POST", big);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "5000");
  EXPECT_FALSE(srv.Requests()[0].Has("expect"));
}

TEST(SendRequest, StatusCodeIsIgnored) {
  for (int status : {404, 500}) {
    HttpServer srv([status](const Request&) {
      return Response{status, "body of " + std::to_string(status)};
    });
    auto got = sendRequest(fastClient(), srv.Base() + "/x", "POST", "");
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, "body of " + std::to_string(status));
  }
}

TEST(SendRequest, GzipAnswerIsUndone) {
  static const char kZipped[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xaa\xca\x2c\x28\x48\x4d\x51\xb2\x2a\x29"
      "\x2a\x4d\xad\x05\x00\x84\x28\xbc\x08\x0f\x00\x00\x00";
  HttpServer srv([](const Request&) {
    return Response{200, std::string(kZipped, sizeof kZipped - 1), {{"Content-Encoding", "gzip"}}};
  });
  auto got = sendRequest(fastClient(), srv.Base() + "/x", "POST", "");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "{\"zipped\":true}");
}

TEST(SendRequest, RedirectsAreFollowedUpToTen) {
  HttpServer srv([](const Request& r) {
    int n = std::stoi(r.target.substr(1));
    if (n == 0) return Response{200, "arrived"};
    return Response{307, "", {{"Location", "/" + std::to_string(n - 1)}}};
  });
  // Eleven exchanges in one request's time: room for a loaded machine (or Wine) to be slow.
  Client c = fastClient();
  c.totalTimeout = 5000ms;
  auto ok = sendRequest(c, srv.Base() + "/10", "POST", "b");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, "arrived");
  auto tooMany = sendRequest(c, srv.Base() + "/11", "POST", "b");
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().Text().rfind("can't send request: Post \"" + srv.Base() + "/11\": ", 0),
            0u)
      << tooMany.error().Text();
}

TEST(SendRequest, Failures) {
  HttpServer silent([](const Request&) {
    Response r;
    r.never = true;
    return r;
  });
  HttpServer cutOff([](const Request&) {
    Response r{200, std::string(100, 'b')};
    r.truncate = true;
    return r;
  });
  HttpServer huge([](const Request&) { return Response{200, std::string(3000, 'h')}; });
  Client small = fastClient();
  small.maxBody = 1000;
  // The redirect's own header block ends before the time-out: still no answer headers.
  HttpServer redirect([&silent](const Request&) {
    return Response{302, "", {{"Location", silent.Base() + "/b"}}};
  });

  struct Case {
    std::string name, address;
    Client client;
    std::string wantPrefix;
  } cases[] = {
      {"refused", "http://127.0.0.1:1/api/v1/events/access", fastClient(),
       "can't send request: Post \"http://127.0.0.1:1/api/v1/events/access\": "},
      {"never answers", silent.Base() + "/a", fastClient(),
       "can't send request: Post \"" + silent.Base() + "/a\": "},
      {"redirected to one that never answers", redirect.Base() + "/a", fastClient(),
       "can't send request: "},
      {"body cut off", cutOff.Base() + "/a", fastClient(),
       "can't read body: Post \"" + cutOff.Base() + "/a\": "},
      {"body too large", huge.Base() + "/a", small,
       "can't read body: answer body larger than 1000"},
      {"malformed address", "http://bad host:80/x", fastClient(),
       "can't create request: parse \"http://bad host:80/x\": "},
      // Stored addresses that name nowhere to connect to: an empty IP, a port beyond 65535.
      {"no host", "http://:8080/x", fastClient(), "can't send request: Post \"http://:8080/x\": "},
      {"port out of range", "http://127.0.0.1:70000/x", fastClient(),
       "can't send request: Post \"http://127.0.0.1:70000/x\": "},
  };
  for (const auto& c : cases) {
    auto got = sendRequest(c.client, c.address, "POST", "{}");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text().rfind(c.wantPrefix, 0), 0u)
        << c.name << ": " << got.error().Text();
  }
}

}  // namespace
}  // namespace client
