// The offline grants: the cache with a clock the test turns, the settings, which failed requests
// may use it, and an access loop through an outage.
#include "pkg/controller/offline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/client/requests.h"
#include "pkg/config/network.h"
#include "pkg/config/testing/network.h"
#include "pkg/controller/controller_test.h"
#include "pkg/observe/state.h"
#include "pkg/observe/testing/metrics_text.h"
#include "platform/toml/loader.h"
#include "tests/support/closed_port.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty.h"

namespace controller {

namespace log = platform::log;

namespace {

using namespace testing;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr int kIn = 1, kOut = 2;

// A steady clock that moves only when the test says so.
struct TestClock {
  std::shared_ptr<std::atomic<TimePoint::rep>> now =
      std::make_shared<std::atomic<TimePoint::rep>>(TimePoint(1h).time_since_epoch().count());
  OfflineGrants::Clock Fn() const {
    return [now = now] { return TimePoint(TimePoint::duration(now->load())); };
  }
  void Advance(std::chrono::nanoseconds d) {
    *now += std::chrono::duration_cast<TimePoint::duration>(d).count();
  }
};

TEST(OfflineGrants, TimeToLive) {
  TestClock clock;
  OfflineGrants grants(10min, 100, clock.Fn());
  grants.Granted(kIn, "CARD-1");
  EXPECT_TRUE(grants.Lookup(kIn, "CARD-1"));
  clock.Advance(10min - 1ns);
  EXPECT_TRUE(grants.Lookup(kIn, "CARD-1")) << "a lookup must not end the grant early";
  clock.Advance(1ns);
  EXPECT_FALSE(grants.Lookup(kIn, "CARD-1"));
  EXPECT_EQ(grants.Size(), 0u) << "an expired grant is forgotten";

  // A new grant starts the time again; using a grant offline does not.
  grants.Granted(kIn, "CARD-1");
  clock.Advance(6min);
  grants.Granted(kIn, "CARD-1");
  clock.Advance(6min);
  EXPECT_TRUE(grants.Lookup(kIn, "CARD-1"));
  clock.Advance(4min);
  EXPECT_FALSE(grants.Lookup(kIn, "CARD-1"));
}

// The metric follows every change of the cache: grants, a bound reached, refusals, expiry.
TEST(OfflineGrants, SizeReachesTheMetrics) {
  auto reported = [] {
    return observe::testing::Samples(observe::MetricsText()).At("ostrel_offline_cache_entries");
  };
  TestClock clock;
  OfflineGrants grants(1min, 3, clock.Fn());
  struct Step {
    const char* what;
    std::function<void()> act;
    double size;
  };
  const std::vector<Step> steps = {
      {"a grant", [&] { grants.Granted(kIn, "CARD-1"); }, 1},
      {"the same code the other way", [&] { grants.Granted(kOut, "CARD-1"); }, 2},
      {"two more past the bound",
       [&] {
         grants.Granted(kIn, "CARD-2");
         grants.Granted(kIn, "CARD-3");
       },
       3},
      {"a refusal", [&] { grants.Refused("CARD-3"); }, 2},
      {"a lookup of an expired grant",
       [&] {
         clock.Advance(1min);
         EXPECT_FALSE(grants.Lookup(kIn, "CARD-2"));
       },
       1},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(reported(), s.size) << s.what;
    EXPECT_EQ(grants.Size(), static_cast<std::size_t>(s.size)) << s.what;
  }
}

TEST(OfflineGrants, DirectionAndCodeMustMatch) {
  TestClock clock;
  OfflineGrants grants(1min, 100, clock.Fn());
  grants.Granted(kIn, "CARD-1");
  EXPECT_FALSE(grants.Lookup(kOut, "CARD-1"));
  EXPECT_FALSE(grants.Lookup(kIn, "CARD-10"));
  EXPECT_FALSE(grants.Lookup(kIn, "CARD-"));
  EXPECT_FALSE(grants.Lookup(kIn, "card-1"));
  EXPECT_TRUE(grants.Lookup(kIn, "CARD-1"));
  grants.Granted(kOut, "CARD-1");
  EXPECT_TRUE(grants.Lookup(kOut, "CARD-1"));
}

TEST(OfflineGrants, RefusalForgetsTheCodeInBothDirections) {
  TestClock clock;
  OfflineGrants grants(1min, 100, clock.Fn());
  grants.Granted(kIn, "CARD-1");
  grants.Granted(kOut, "CARD-1");
  grants.Granted(kIn, "CARD-2");
  grants.Refused("CARD-1");
  EXPECT_FALSE(grants.Lookup(kIn, "CARD-1"));
  EXPECT_FALSE(grants.Lookup(kOut, "CARD-1"));
  EXPECT_TRUE(grants.Lookup(kIn, "CARD-2"));
  EXPECT_EQ(grants.Size(), 1u);
  grants.Refused("never granted");
  EXPECT_EQ(grants.Size(), 1u);
}

TEST(OfflineGrants, BoundDropsTheLeastRecentlyGranted) {
  TestClock clock;
  OfflineGrants grants(1h, 3, clock.Fn());
  for (const char* code : {"A", "B", "C"}) {
    grants.Granted(kIn, code);
    clock.Advance(1s);
  }
  grants.Granted(kIn, "A");  // granted again: now the most recent
  // Looked up offline: not a grant, so B stays the least recent.
  EXPECT_TRUE(grants.Lookup(kIn, "B"));
  grants.Granted(kOut, "D");
  EXPECT_EQ(grants.Size(), 3u);
  EXPECT_FALSE(grants.Lookup(kIn, "B"));
  EXPECT_TRUE(grants.Lookup(kIn, "A"));
  EXPECT_TRUE(grants.Lookup(kIn, "C"));
  EXPECT_TRUE(grants.Lookup(kOut, "D"));

  OfflineGrants one(1h, 1, clock.Fn());
  one.Granted(kIn, "A");
  one.Granted(kIn, "B");
  EXPECT_FALSE(one.Lookup(kIn, "A"));
  EXPECT_TRUE(one.Lookup(kIn, "B"));
}

TEST(OfflineGrants, ExpiredGrantsMakeRoomFirst) {
  TestClock clock;
  OfflineGrants grants(1min, 3, clock.Fn());
  grants.Granted(kIn, "OLD-1");
  grants.Granted(kIn, "OLD-2");
  clock.Advance(30s);
  grants.Granted(kIn, "FRESH");
  clock.Advance(31s);
  grants.Granted(kIn, "NEW");
  EXPECT_EQ(grants.Size(), 2u);
  EXPECT_TRUE(grants.Lookup(kIn, "FRESH"));
  EXPECT_TRUE(grants.Lookup(kIn, "NEW"));
}

TEST(OfflineGrants, ClockSetBackNeverLengthensAGrant) {
  TestClock clock;
  OfflineGrants grants(10min, 100, clock.Fn());
  grants.Granted(kIn, "CARD-1");
  clock.Advance(9min);
  // Were the age taken as it reads now (negative), the grant would hold for another hour.
  clock.Advance(-1h);
  EXPECT_FALSE(grants.Lookup(kIn, "CARD-1"));
  clock.Advance(1h);
  EXPECT_FALSE(grants.Lookup(kIn, "CARD-1"));
}

TEST(OfflineGrants, OffKeepsNothing) {
  EXPECT_EQ(NewOfflineGrants({}), nullptr);
  EXPECT_EQ(NewOfflineGrants({.grantTTL = 0s, .maxCodes = 5}), nullptr);
  auto on = NewOfflineGrants({.grantTTL = 1ms, .maxCodes = 5});
  ASSERT_NE(on, nullptr);
  on->Granted(kIn, "A");
  EXPECT_TRUE(on->Lookup(kIn, "A"));

  OfflineGrants zero(0s, 5);
  zero.Granted(kIn, "A");
  EXPECT_EQ(zero.Size(), 0u);
  EXPECT_FALSE(zero.Lookup(kIn, "A"));
}

TEST(OfflineGrants, TwoLoopsAtOnce) {
  OfflineGrants grants(1h, 1000);
  std::atomic<int> misses{0};
  std::vector<std::thread> tasks;
  for (int direction : {kIn, kOut}) {
    tasks.emplace_back([&, direction] {
      for (int i = 0; i < 3000; ++i) {
        const std::string code = "C" + std::to_string(i % 80);
        grants.Granted(direction, code);
        if (!grants.Lookup(direction, code)) ++misses;
      }
    });
  }
  // Refusals of other codes, granted and refused meanwhile.
  tasks.emplace_back([&] {
    for (int i = 0; i < 3000; ++i) {
      grants.Granted(kIn, "R" + std::to_string(i % 10));
      grants.Refused("R" + std::to_string((i + 5) % 10));
    }
  });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(misses.load(), 0);
  for (int i = 0; i < 80; ++i) {
    EXPECT_TRUE(grants.Lookup(kIn, "C" + std::to_string(i)));
    EXPECT_TRUE(grants.Lookup(kOut, "C" + std::to_string(i)));
  }
  EXPECT_LE(grants.Size(), 170u);
}

class OfflineSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::log::SetLevel(platform::log::Level::Trace);
    platform::log::SetOutputs({logs_});
  }
  void TearDown() override {
    platform::log::SetOutputs({});
    platform::log::SetLevel(platform::log::Level::Error);
  }
  std::shared_ptr<testsupport::LogCapture> logs_ = std::make_shared<testsupport::LogCapture>();
};

TEST_F(OfflineSettingsTest, ValuesAndTheirErrors) {
  struct Case {
    const char* toml;
    std::chrono::nanoseconds ttl;
    std::size_t maxCodes;
    const char* errorStart;  // nullptr: no entry
  } cases[] = {
      {"", 0s, 10000, nullptr},
      {"[offline]\n", 0s, 10000, nullptr},
      {"[offline]\ngrant_ttl = '10m'\n", 10min, 10000, nullptr},
      {"[Offline]\nGrant_TTL = '1h30m'\nmax_codes = 3\n", 90min, 3, nullptr},
      {"[offline]\ngrant_ttl = '0s'\nmax_codes = '25'\n", 0s, 25, nullptr},
      {"[offline]\ngrant_ttl = 'ten minutes'\n", 0s, 10000,
       "offline.grant_ttl: invalid duration \"ten minutes\""},
      {"[offline]\ngrant_ttl = 600\n", 0s, 10000, "offline.grant_ttl: invalid duration \"600\""},
      {"[offline]\ngrant_ttl = '-5m'\n", 0s, 10000, "offline.grant_ttl: invalid duration \"-5m\""},
      {"[offline]\ngrant_ttl = ['10m']\n", 0s, 10000, "offline.grant_ttl: "},
      {"[offline]\ngrant_ttl = '5m'\nmax_codes = 0\n", 5min, 10000,
       "offline.max_codes: 0 is too small"},
      {"[offline]\ngrant_ttl = '5m'\nmax_codes = -4\n", 5min, 10000,
       "offline.max_codes: -4 is too small"},
      {"[offline]\ngrant_ttl = '5m'\nmax_codes = 'many'\n", 5min, 10000, "offline.max_codes: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    logs_->Clear();
    platform::toml::Loader l;
    ASSERT_FALSE(l.Read(c.toml));
    OfflineSettings s = LoadOfflineSettings(l);
    EXPECT_EQ(s.grantTTL, c.ttl);
    EXPECT_EQ(s.maxCodes, c.maxCodes);
    auto entries = logs_->Entries();
    if (!c.errorStart) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::log::Level::Error);
    EXPECT_EQ(entries[0].message, "bad offline setting");
    EXPECT_TRUE(entries[0].Field("error").starts_with(c.errorStart)) << entries[0].Field("error");
    EXPECT_FALSE(entries[0].Field("allowed").empty());
  }
}

// The errors of real access requests: only those where the events server could not be reached or
// gave no whole answer in time may open the door offline.
TEST(Unreachable, RealRequestFailures) {
  auto respond = [](testsupport::Response r) {
    return std::make_unique<testsupport::HttpServer>(
        [r](const testsupport::Request&) { return r; });
  };
  std::string big(4096, ' ');
  big = std::string(kGrant1) + big;
  struct Case {
    const char* name;
    std::unique_ptr<testsupport::HttpServer> server;
    bool unreachable;
    std::string address = {};
  } cases[] = {
      {"refused", nullptr, true},
      {"never answers", respond({.never = true}), true},
      {"body cut off", respond({.body = kGrant1, .truncate = true}), true},
      {"answer too large", respond({.body = big}), false},
      {"not JSON", respond({.status = 500, .body = "<html>down</html>"}), false},
      {"empty body", respond({.status = 503}), false},
      {"unknown field", respond({.body = R"({"action":{"output":"1"},"x":1})"}), false},
      {"no URL", nullptr, false, "bad host"},
  };
  client::Client fast = client::NewClient();
  fast.connectTimeout = 1000ms;
  fast.totalTimeout = 300ms;
  fast.maxBody = 1024;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned short port = c.server ? c.server->Port() : testsupport::ClosedPort();
    config::testing::SetServerAddress({c.address.empty() ? "127.0.0.1" : c.address, port});
    Quorix::model::Identification id;
    auto* tag = id.mutable_credentials()->add_tags();
    tag->set_type(Quorix::model::TAG_TYPE_BARCODE);
    tag->set_number("CARD-1");
    auto answer = client::RequestAccess(fast, Vantor::model::INOUT_IN, id);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(Unreachable(answer.error()), c.unreachable) << answer.error().Text();
  }
  config::testing::SetServerAddress({});
  EXPECT_FALSE(Unreachable({}));
}

// A loop through an outage: the events server's grant is kept, used while it is down, and a
// refusal once it is back takes it away.
TEST_F(ControllerTest, OfflineGrantThroughAnOutage) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  options_.durations.capturePause = 1h;
  options_.client.totalTimeout = 500ms;
  options_.offline = std::make_shared<OfflineGrants>(1h, 100);
  testsupport::Pty pty;
  Loop loop(pty.Name(), kOut, options_);

  Answer(answerWith("2"));
  Scan(pty, "KNOWN-1234");
  ASSERT_TRUE(WaitFor("Enter Confirm Done", 1));

  auto down = [&] {
    testsupport::HttpServer gone(
        [](const testsupport::Request&) { return testsupport::Response{}; });
    config::testing::SetServerAddress({"127.0.0.1", gone.Port()});
  };
  down();
  Scan(pty, "KNOWN-1234");
  ASSERT_TRUE(WaitFor("Enter Confirm Done", 2));
  ASSERT_EQ(Count("offline grant"), 1u);
  for (const auto& e : capture_->Entries()) {
    if (e.message != "offline grant") continue;
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.Field("code"), "******1234");
    EXPECT_EQ(e.Field("role"), "exit");
    EXPECT_EQ(e.Field("direction"), "2");
    EXPECT_TRUE(e.Field("error").starts_with("can't send request: can't send request: "))
        << e.Field("error");
    EXPECT_EQ(e.json.find("KNOWN"), std::string::npos) << e.json;
  }
  // A code the events server never granted stays shut out.
  Scan(pty, "STRANGER");
  ASSERT_TRUE(WaitFor("can't request access", 1));
  EXPECT_EQ(Count("Enter Confirm Done"), 2u);

  // Back, and refusing: from now on the code is not granted offline either.
  config::testing::SetServerAddress({"127.0.0.1", server_.Port()});
  Answer(kNoAction);
  Scan(pty, "KNOWN-1234");
  ASSERT_TRUE(WaitFor("no action"));
  down();
  Scan(pty, "KNOWN-1234");
  ASSERT_TRUE(WaitFor("can't request access", 2));
  EXPECT_EQ(Count("offline grant"), 1u);
  EXPECT_EQ(Count("Enter Confirm Done"), 2u);
}

// What the events server did answer, however badly, never opens the door offline.
TEST_F(ControllerTest, AnswersThatFailToDecodeDoNotGrantOffline) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  options_.durations.capturePause = 1h;
  options_.offline = std::make_shared<OfflineGrants>(1h, 100);
  testsupport::Pty pty;
  Loop loop(pty.Name(), kIn, options_);
  Scan(pty, "KNOWN-1");
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  Answer("<html>maintenance</html>", 503);
  Scan(pty, "KNOWN-1");
  ASSERT_TRUE(WaitFor("can't request access"));
  EXPECT_EQ(Count("offline grant"), 0u);
  EXPECT_EQ(Count("Enter Confirm Done"), 1u);
  EXPECT_EQ(options_.offline->Size(), 1u) << "an answer that does not decode refuses nothing";
}

}  // namespace
}  // namespace controller
