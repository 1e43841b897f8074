#include "pkg/observe/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/observe/state.h"
#include "pkg/observe/testing/exposition.h"
#include "pkg/observe/testing/metrics_text.h"
#include "pkg/observe/testing/state.h"
#include "platform/http/testing/client.h"
#include "tests/support/log_capture.h"

namespace observe {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
namespace context = platform::context;
namespace errors = platform::errors;

errors::Result<http::testing::Response> get(const std::string& addr, const std::string& method,
                                            const std::string& path) {
  return http::testing::RoundTrip(
      addr, method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetState();
    std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
    ListenerOptions o;
    o.version = "9.8.7";
    o.configuredAddress = [] { return std::string("192.0.2.1:8080"); };
    auto addr = Serve(ctx_, "127.0.0.1:0", o);
    ASSERT_TRUE(addr) << addr.error().Text();
    addr_ = *addr;
  }
  void TearDown() override {
    cancel_();
    testing::ResetState();
  }

  context::Context ctx_;
  context::CancelFunc cancel_;
  std::string addr_;
};

TEST_F(ListenerTest, HealthTurnsWithTheState) {
  auto r = get(addr_, "GET", "/health");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->Get("Content-Type"), "application/json");
  EXPECT_NE(
      r->body.find(R"("status":"unavailable","reason":"no reader attached","version":"9.8.7")"),
      std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find(R"("address":"192.0.2.1:8080")"), std::string::npos) << r->body;

  ReaderState("/dev/ttyACM0", "id-0", "exit", true, "");
  ExchangeDone(Request::Access, "127.0.0.1:9", true, 1ms, "");
  r = get(addr_, "GET", "/health");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find(R"("status":"ok","reason":"")"), std::string::npos) << r->body;

  ExchangeDone(Request::Status, "127.0.0.1:9", false, 1ms, "connection refused");
  r = get(addr_, "GET", "/health");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 503);
  EXPECT_NE(r->body.find("connection refused"), std::string::npos) << r->body;
}

TEST_F(ListenerTest, MetricsInPrometheusText) {
  const auto before = testing::Samples(MetricsText());
  ScanDecided("entry", Decision::Refused);
  auto r = get(addr_, "GET", "/metrics");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->Get("Content-Type").starts_with("text/plain; version=0.0.4"))
      << r->Get("Content-Type");
  const testing::Samples after(r->body);
  const std::string key = R"(ostrel_scans_total{decision="refused",role="entry"})";
  EXPECT_EQ(after.At(key) - before.At(key), 1);
  EXPECT_EQ(testing::ExpositionErrors(r->body), std::vector<std::string>{});
}

// The probes through the listener, one state after another: an events server that goes away
// turns readiness only; a heartbeat task that falls behind turns liveness only.
TEST_F(ListenerTest, ProbesTurnWithTheState) {
  struct Case {
    const char* what;
    std::function<void()> report;
    int live;
    std::string liveBody;
    int ready;
    std::string readyBody;
  };
  const std::vector<Case> cases = {
      {"a fresh start", [] {}, 200, "ok\n", 503, "no reader attached\n"},
      {"a reader open, heartbeats on time, the events server answers",
       [] {
         ReaderState("/dev/ttyACM0", "id-0", "entry", true, "");
         HeartbeatBegan(1h);
         ExchangeDone(Request::Status, "127.0.0.1:9", true, 1ms, "");
       },
       200, "ok\n", 200, "ok\n"},
      {"the events server down",
       [] {
         HeartbeatBegan(1h);
         ExchangeDone(Request::Status, "127.0.0.1:9", false, 1ms, "connection refused");
         HeartbeatDone(false, "connection refused");
       },
       200, "ok\n", 503, "the last exchange with the events server failed: connection refused\n"},
      {"the events server back, the heartbeat task stalled",
       [] {
         ExchangeDone(Request::Access, "127.0.0.1:9", true, 1ms, "");
         HeartbeatBegan(1ms);
         std::this_thread::sleep_for(20ms);
       },
       503, "the heartbeat task is stalled", 200, "ok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.report();
    for (const auto& [path, status, body] :
         {std::tuple{"/livez", c.live, c.liveBody}, std::tuple{"/readyz", c.ready, c.readyBody}}) {
      auto r = get(addr_, "GET", path);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, status) << path;
      EXPECT_TRUE(r->body.starts_with(body)) << path << ": " << r->body;
      EXPECT_TRUE(r->body.ends_with("\n")) << path;
      EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8") << path;
      EXPECT_EQ(r->Get("Cache-Control"), "no-store") << path;
    }
  }
}

TEST_F(ListenerTest, OtherPathsAndMethods) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  for (const Case& c :
       {Case{"GET", "/", 404}, Case{"GET", "/api/v1/ping", 404}, Case{"GET", "/metrics/x", 404},
        Case{"POST", "/metrics", 405}, Case{"DELETE", "/health", 405}, Case{"POST", "/livez", 405},
        Case{"PUT", "/readyz", 405}, Case{"GET", "/livez/x", 404}, Case{"GET", "/ready", 404}}) {
    auto r = get(addr_, c.method, c.path);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
  }
}

TEST_F(ListenerTest, EndsWithItsContext) {
  ASSERT_TRUE(get(addr_, "GET", "/health"));
  cancel_();
  bool refused = false;
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = !http::testing::Client::Dial(addr_, 1s).has_value();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
}

TEST_F(ListenerTest, APortTakenIsAnErrorAtOnce) {
  auto again = Serve(ctx_, addr_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), http::ErrAddressInUse)) << again.error().Text();
  // The first listener is unharmed.
  auto r = get(addr_, "GET", "/health");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 503);
}

// From the configuration: a wrong or taken address leaves one error entry and no listener; the
// caller goes on at once.
TEST_F(ListenerTest, StartFromTheConfiguration) {
  // A port that was free a moment ago.
  std::string free;
  {
    auto l = http::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Text();
    free = l->Addr();
  }
  struct Case {
    std::string listen;
    const char* entry;  // part of the error entry's text; null: served, info entry
  };
  const std::vector<Case> cases = {
      {"", nullptr},
      {"127.0.0.1:99999", "observe.listen \"127.0.0.1:99999\" is not \"host:port\""},
      {addr_, "address already in use"},
      {free, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    testsupport::ScopedLogCapture log(platform::log::Level::Info);
    ASSERT_FALSE(config::Settings().Read("[observe]\nlisten = \"" + c.listen + "\"\n"));
    auto [ctx, cancel] = context::WithCancel(ctx_);
    Start(ctx);
    const auto entries = log->Entries();
    if (c.entry) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, platform::log::Level::Error);
      EXPECT_EQ(entries[0].message, "observation listener off");
      const std::string err = entries[0].Field("error");
      EXPECT_NE(err.find(c.entry), std::string::npos) << err;
      EXPECT_TRUE(err.starts_with("observe.listen ")) << err;
    } else if (c.listen.empty()) {
      EXPECT_TRUE(entries.empty());
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].message, "listen observe on " + free);
      auto r = get(free, "GET", "/health");
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->status, 503);
    }
    cancel();
  }
  config::Settings().Reset();
}

}  // namespace
}  // namespace observe
