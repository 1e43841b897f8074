#include "pkg/server/server.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "pkg/server/server_test_fixture.h"
#include "platform/http/testing/client.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

namespace {

namespace http = platform::http;
namespace log = platform::log;
namespace errors = platform::errors;
namespace context = platform::context;
using http::testing::Client;
using server::testing::ApiTest;
using namespace std::chrono_literals;

const char* const kAlive = "{\"data\":null,\"message\":null,\"status\":\"success\"}\n";

void ping(http::ResponseWriter& w, http::Request&) {
  w.Headers().Set("Access-Control-Allow-Origin", "*");
  w.Headers().Set("Content-Type", "application/json; charset=UTF-8");
  w.Write(kAlive);
}

// A router shaped like the program's: "Ping" GET /api/status/ping, then "Network" POST
// /api/config/network, each in the request log; a route without a handler answers as unknown.
http::Router apiRouter(http::Handler network) {
  http::Router r(true);
  EXPECT_FALSE(r.Handle("Ping", "GET", "/api/status/ping", server::Logger(ping, "Ping")));
  EXPECT_FALSE(r.Handle("Network", "POST", "/api/config/network",
                        network ? server::Logger(std::move(network), "Network") : nullptr));
  return r;
}

TEST_F(ApiTest, RouteTable) {
  Start(apiRouter([](http::ResponseWriter& w, http::Request&) { w.Write("stored"); }));
  struct Case {
    std::string request;
    int status;
    std::map<std::string, std::string> headers;  // "" for a header that must be absent
    std::string body;
    const char* logged;  // the route in the request log, nullptr for none
    const char* uri;
  } cases[] = {
      {"GET /api/status/ping HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "application/json; charset=UTF-8"}},
       kAlive,
       "Ping",
       "/api/status/ping"},
      {"GET /api/status/ping?x=1 HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       {},
       kAlive,
       "Ping",
       "/api/status/ping?x=1"},
      {"GET /api/status/%70ing HTTP/1.1\r\nHost: t\r\n\r\n",
       200,
       {},
       kAlive,
       "Ping",
       "/api/status/%70ing"},
      {"GET /api/status/ping HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc",
       200,
       {},
       kAlive,
       "Ping",
       "/api/status/ping"},
      {"POST /api/config/network HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}",
       200,
       {},
       "stored",
       "Network",
       "/api/config/network"},
      {"GET /api/status/ping/ HTTP/1.1\r\nHost: t\r\n\r\n",
       301,
       {{"Location", "/api/status/ping"}},
       "<a href=\"/api/status/ping\">Moved Permanently</a>.\n\n",
       nullptr,
       nullptr},
      {"GET /api/status/ping/?x=1 HTTP/1.1\r\nHost: t\r\n\r\n",
       301,
       {{"Location", "/api/status/ping?x=1"}},
       "<a href=\"/api/status/ping?x=1\">Moved Permanently</a>.\n\n",
       nullptr,
       nullptr},
      {"GET /api/status/ping%2F HTTP/1.1\r\nHost: t\r\n\r\n",
       301,
       {{"Location", "/api/status/ping"}},
       "<a href=\"/api/status/ping\">Moved Permanently</a>.\n\n",
       nullptr,
       nullptr},
      {"POST /api/config/network/ HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       301,
       {{"Location", "/api/config/network"}, {"Content-Type", ""}},
       "",
       nullptr,
       nullptr},
      {"GET //api/status/ping HTTP/1.1\r\nHost: t\r\n\r\n",
       301,
       {{"Location", "/api/status/ping"}},
       "",
       nullptr,
       nullptr},
      {"GET /api/./status/x/../ping?a=b HTTP/1.1\r\nHost: t\r\n\r\n",
       301,
       {{"Location", "/api/status/ping?a=b"}},
       "",
       nullptr,
       nullptr},
      {"GET /api//status/ping/ HTTP/1.1\r\nHost: t\r\n\r\n",
       301,
       {{"Location", "/api/status/ping/"}},
       "",
       nullptr,
       nullptr},
      {"GET /%0d%0aSet-Cookie:x//ping HTTP/1.1\r\nHost: t\r\n\r\n",
       301,
       {{"Location", "/%0D%0ASet-Cookie:x/ping"}, {"Set-Cookie", ""}},
       "",
       nullptr,
       nullptr},
      {"POST /api/status/ping HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       405,
       {{"Content-Length", "0"}, {"Content-Type", ""}},
       "",
       nullptr,
       nullptr},
      {"POST /api/status/ping/ HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
       405,
       {},
       "",
       nullptr,
       nullptr},
      {"GET /api/config/network HTTP/1.1\r\nHost: t\r\n\r\n",
       405,
       {{"Content-Length", "0"}},
       "",
       nullptr,
       nullptr},
      {"HEAD /api/status/ping HTTP/1.1\r\nHost: t\r\n\r\n", 405, {}, "", nullptr, nullptr},
      {"GET /api/status/pong HTTP/1.1\r\nHost: t\r\n\r\n",
       404,
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"X-Content-Type-Options", "nosniff"},
        {"Access-Control-Allow-Origin", ""}},
       "404 page not found\n",
       nullptr,
       nullptr},
      {"GET /API/STATUS/PING HTTP/1.1\r\nHost: t\r\n\r\n",
       404,
       {},
       "404 page not found\n",
       nullptr,
       nullptr},
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", 404, {}, "404 page not found\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    auto r = http::testing::RoundTrip(addr, c.request);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    for (const auto& [name, value] : c.headers) {
      if (value.empty()) {
        EXPECT_FALSE(r->Has(name)) << name;
      } else {
        EXPECT_EQ(r->Get(name), value) << name;
      }
    }
    if (c.request.starts_with("HEAD ")) continue;
    EXPECT_EQ(r->body, c.body);
    // The entry is written before the answer leaves, so it is there now.
    auto entries = logs->Take();
    if (!c.logged) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.level, log::Level::Info);
    EXPECT_EQ(e.Keys(), (std::vector<std::string>{"method", "uri", "name", "duration"}));
    EXPECT_EQ(e.Field("method"), c.request.substr(0, c.request.find(' ')));
    EXPECT_EQ(e.Field("uri"), c.uri);
    EXPECT_EQ(e.Field("name"), c.logged);
    const auto* duration = e.Find("duration");
    ASSERT_NE(duration, nullptr);
    EXPECT_EQ(duration->kind, log::Field::Kind::Duration);
    EXPECT_GE(duration->num, 0);
    EXPECT_EQ(e.message, c.logged);
  }
}

TEST_F(ApiTest, RouteWithoutItsHandlerIsUnknown) {
  Start(apiRouter(nullptr));
  auto r = http::testing::RoundTrip(
      addr, "POST /api/config/network HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(logs->Take().empty());
}

TEST_F(ApiTest, LoggerTimesTheWholeHandler) {
  // The duration covers the handler: a handler that sleeps cannot be logged as faster.
  auto slow = server::Logger(
      [](http::ResponseWriter& w, http::Request&) {
        std::this_thread::sleep_for(20ms);
        w.Write("x");
      },
      "Slow");
  http::Request r;
  r.Method = "GET";
  r.Target = "/slow?q";
  http::ResponseWriter w;
  slow(w, r);
  EXPECT_EQ(w.Body(), "x");
  auto entries = logs->Take();
  ASSERT_EQ(entries.size(), 1u);
  const auto* duration = entries[0].Find("duration");
  ASSERT_NE(duration, nullptr);
  EXPECT_GE(duration->num, std::chrono::nanoseconds(20ms).count());
}

TEST_F(ApiTest, CancelEndsRunWithoutError) {
  Start(apiRouter(nullptr));
  ASSERT_TRUE(http::testing::RoundTrip(addr, "GET /api/status/ping HTTP/1.1\r\nHost: t\r\n\r\n"));
  logs->Take();
  cancel();
  auto err = running.get();
  EXPECT_FALSE(err) << err.Text();
  auto entries = logs->Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::Info);
  EXPECT_EQ(entries[0].Keys(), std::vector<std::string>{"error"});
  EXPECT_EQ(entries[0].Field("error"), "http server: http: Server closed");
  EXPECT_EQ(entries[0].message, "");
  EXPECT_FALSE(Client::Dial(addr).has_value());
}

TEST_F(ApiTest, ListenEntryNamesTheAddress) {
  server::Options o;
  o.host = "127.0.0.1";
  o.port = "0";
  o.listening = [this](const std::string&) { cancel(); };
  EXPECT_FALSE(server::Run(ctx, apiRouter(nullptr), o));
  auto entries = logs->Take();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].message, "listen http on 127.0.0.1:0");
}

// A port still in use after the bind wait gives the listener's error, whether the wait was
// zero or not.
TEST_F(ApiTest, PortInUse) {
  auto taken = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  std::string port = taken->Addr().substr(taken->Addr().rfind(':') + 1);
  for (auto wait : {0ms, 150ms}) {
    SCOPED_TRACE(wait.count());
    server::Options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.bindWait = wait;
    bool listened = false;
    o.listening = [&](const std::string&) { listened = true; };
    const auto start = std::chrono::steady_clock::now();
    auto err = server::Run(ctx, apiRouter(nullptr), o);  // returns by itself: nothing to cancel
    EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(),
              "could not run servers: fail to create http listener: listen tcp 127.0.0.1:" + port +
                  ": bind: address already in use");
    EXPECT_FALSE(listened);
    EXPECT_TRUE(logs->Take().empty());
  }
}

// The API's port lies in the range outgoing connections take theirs from: one may hold it for a
// while at start-up. Run binds as soon as it is free.
TEST_F(ApiTest, PortHeldAtStartIsWaitedFor) {
  auto taken = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  const std::string held = taken->Addr();
  std::promise<std::string> bound;
  auto f = bound.get_future();
  server::Options o;
  o.host = "127.0.0.1";
  o.port = held.substr(held.rfind(':') + 1);
  o.bindWait = 30s;
  o.listening = [&bound](const std::string& a) { bound.set_value(a); };
  running = std::async(std::launch::async,
                       [o, c = ctx] { return server::Run(c, apiRouter(nullptr), o); });
  ASSERT_EQ(f.wait_for(100ms), std::future_status::timeout);  // still held: not listening
  *taken = http::Listener();                                  // released
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), held);
  auto r = http::testing::RoundTrip(held, "GET /api/status/ping HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
}

// A stop while the port is still held is a stop, not a failure of the start.
TEST_F(ApiTest, CancelWhileWaitingForThePort) {
  auto taken = http::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());
  server::Options o;
  o.host = "127.0.0.1";
  o.port = taken->Addr().substr(taken->Addr().rfind(':') + 1);
  o.bindWait = 60s;
  running = std::async(std::launch::async,
                       [o, c = ctx] { return server::Run(c, apiRouter(nullptr), o); });
  ASSERT_EQ(running.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  auto err = running.get();
  EXPECT_FALSE(err) << err.Text();
  auto entries = logs->Take();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Field("error"), "http server: http: Server closed");
}

TEST_F(ApiTest, CancelReturnsAtOnceAndTheRequestInProgressStillFinishes) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Start(apiRouter([&](http::ResponseWriter& w, http::Request&) {
    entered.set_value();
    released.wait();
    w.Write("{}\n");
  }));
  auto c = Client::Dial(addr);
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(
      c->Send("POST /api/config/network HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  entered.get_future().wait();
  cancel();
  // Shutdown has begun once the listener is gone (bounded wait, so a broken stop fails here).
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    refused = !Client::Dial(addr).has_value();
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(refused);
  // Run is done although the request is still in the handler: a stop does not wait for it.
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto err = running.get();
  EXPECT_FALSE(err) << err.Text();
  release.set_value();
  auto r = c->Read();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{}\n");
  EXPECT_EQ(r->Get("Connection"), "close");
  EXPECT_TRUE(c->WaitClosed());
}

}  // namespace
