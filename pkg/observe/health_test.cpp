#include "pkg/observe/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pkg/observe/settings.h"
#include "pkg/observe/testing/state.h"
#include "platform/toml/loader.h"

namespace observe {
namespace {

using namespace std::chrono_literals;

TEST(HealthTest, JudgedFromWhatWasReported) {
  auto entryOpen = [] { ReaderState("/dev/ttyACM0", "id-0", "entry", true, ""); };
  auto exchangeOk = [] { ExchangeDone(Request::Status, "127.0.0.1:8080", true, 2ms, ""); };
  struct Case {
    const char* what;
    std::function<void()> report;
    bool ok;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nothing reported", [] {}, false, "no reader attached"},
      {"a reader without a role",
       [&] {
         ReaderState("/dev/ttyACM0", "id-0", "", true, "");
         exchangeOk();
       },
       false, "no reader with a role is open"},
      {"the entry reader failed to open",
       [&] {
         ReaderState("/dev/ttyACM0", "id-0", "entry", false, "permission denied");
         exchangeOk();
       },
       false, "no reader with a role is open"},
      {"the entry reader open, no exchange yet", entryOpen, false,
       "no exchange with the events server yet"},
      {"the entry reader open, the last exchange went well",
       [&] {
         entryOpen();
         exchangeOk();
       },
       true, ""},
      {"the last exchange failed after one that went well",
       [&] {
         entryOpen();
         exchangeOk();
         ExchangeDone(Request::Access, "127.0.0.1:8080", false, 1s, "connection refused");
       },
       false, "the last exchange with the events server failed: connection refused"},
      {"a failure and then a success",
       [&] {
         entryOpen();
         ExchangeDone(Request::Access, "127.0.0.1:8080", false, 1s, "connection refused");
         exchangeOk();
       },
       true, ""},
      {"the entry reader unplugged",
       [&] {
         entryOpen();
         exchangeOk();
         ReaderGone("/dev/ttyACM0");
       },
       false, "no reader attached"},
      {"the entry reader gone, the exit reader still open",
       [&] {
         entryOpen();
         ReaderState("/dev/ttyACM1", "id-1", "exit", true, "");
         exchangeOk();
         ReaderGone("/dev/ttyACM0");
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ResetState();
    c.report();
    const Health h = Judge(Take());
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(h.reason, c.reason);
  }
  testing::ResetState();
}

// Liveness turns on the heartbeat task's pace alone; the allowance is the controller's, here
// a parameter of each case.
TEST(HealthTest, LiveWhileTheHeartbeatKeepsItsPace) {
  struct Case {
    const char* what;
    std::function<void()> report;
    std::chrono::nanoseconds later;  // when judged, after the last beat began
    bool ok;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no heartbeat task yet", [] {}, 0s, true, ""},
      {"a beat just began", [] { HeartbeatBegan(90s); }, 1s, true, ""},
      {"the next beat due at the latest now", [] { HeartbeatBegan(90s); }, 90s, true, ""},
      {"the next beat overdue", [] { HeartbeatBegan(90s); }, 95s, false,
       "the heartbeat task is stalled: its last beat began 95.0s ago, 90.0s allowed"},
      {"a short allowance overdue", [] { HeartbeatBegan(100ms); }, 300ms, false,
       "the heartbeat task is stalled: its last beat began 0.3s ago, 0.1s allowed"},
      // Whatever the events server and the readers do, a process keeping its pace is live.
      {"the events server down and no reader",
       [] {
         HeartbeatBegan(90s);
         HeartbeatDone(false, "connection refused");
         ExchangeDone(Request::Access, "127.0.0.1:8080", false, 1s, "connection refused");
       },
       1s, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ResetState();
    c.report();
    const Snapshot s = Take();
    const auto began = s.heartbeat.began.value_or(std::chrono::steady_clock::now());
    const Health h = JudgeLive(s, began + c.later);
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(h.reason, c.reason);
    // Liveness is no readiness: the events server's outage shows in the other judgement only.
    if (c.ok && s.exchange.at) {
      EXPECT_FALSE(Judge(s).ok);
    }
  }
  testing::ResetState();
}

TEST(HealthTest, AnswerCarriesEveryPart) {
  const auto at = std::chrono::system_clock::time_point(1'700'000'000'123ms);
  Snapshot s;
  s.readers.push_back({"/dev/ttyACM0", "id-0", "entry", true, at, ""});
  s.readers.push_back({"COM\"7", "id-1", "", false, std::nullopt, "access denied"});
  s.exchange = {"10.0.0.5:8080", at, Request::Access, false, 1500us, 3, "connection refused"};
  s.heartbeat.at = at;
  s.heartbeat.ok = true;
  const std::string got = HealthJSON(s, {false, "the last exchange with the events server failed"},
                                     {"1.2.3", 90s, "10.0.0.9:8080"});
  EXPECT_EQ(
      got,
      R"({"status":"unavailable","reason":"the last exchange with the events server failed",)"
      R"("version":"1.2.3","uptime_seconds":90,"readers":[)"
      R"({"port":"/dev/ttyACM0","identity":"id-0","role":"entry","open":true,)"
      R"("last_code":"2023-11-14T22:13:20.123Z","last_error":""},)"
      R"({"port":"COM\"7","identity":"id-1","role":"","open":false,"last_code":null,)"
      R"("last_error":"access denied"}],)"
      R"("events_server":{"address":"10.0.0.5:8080","last_exchange":"2023-11-14T22:13:20.123Z",)"
      R"("request":"access","ok":false,"latency_seconds":0.0015,"consecutive_failures":3,)"
      R"("last_error":"connection refused"},)"
      R"("heartbeat":{"time":"2023-11-14T22:13:20.123Z","ok":true,"error":""}})");
}

TEST(HealthTest, BeforeAnyExchangeTheConfiguredAddressShows) {
  const std::string got =
      HealthJSON(Snapshot{}, {false, "no reader attached"}, {"1.2.3", 1500ms, "10.0.0.9:8080"});
  EXPECT_NE(
      got.find(R"("events_server":{"address":"10.0.0.9:8080","last_exchange":null,)"
               R"("request":null,"ok":null,"latency_seconds":null,"consecutive_failures":0,)"),
      std::string::npos)
      << got;
  EXPECT_NE(got.find(R"("heartbeat":{"time":null,"ok":null,"error":""})"), std::string::npos)
      << got;
}

TEST(HealthTest, DoorsShowOnlyTheSidesThatReported) {
  testing::ResetState();
  const HealthInfo info{"1.2.3", 1s, ""};
  auto doors = [&] {
    const std::string got = HealthJSON(Take(), {true, ""}, info);
    const auto at = got.find(R"("doors":)");
    return at == std::string::npos ? std::string("none") : got.substr(at);
  };
  EXPECT_EQ(doors(), "none");
  DoorState("exit", Door::Closed);
  EXPECT_EQ(doors(), R"("doors":{"exit":"closed"}})");
  DoorState("entry", Door::Forced);
  EXPECT_EQ(doors(), R"("doors":{"entry":"forced","exit":"closed"}})");
  // The latest state of a side replaces the one before.
  for (Door d : {Door::Open, Door::HeldOpen, Door::Closed}) {
    DoorState("exit", d);
    EXPECT_EQ(doors(), R"("doors":{"entry":"forced","exit":")" + std::string(Name(d)) + R"("}})");
  }
  EXPECT_EQ(Name(Door::HeldOpen), "held open");
  // Doors do not enter the judgement: a forced door still lets the readers work.
  ReaderState("/dev/ttyACM0", "id-0", "entry", true, "");
  ExchangeDone(Request::Status, "127.0.0.1:8080", true, 2ms, "");
  EXPECT_TRUE(Judge(Take()).ok);
  testing::ResetState();
  EXPECT_EQ(doors(), "none");
}

TEST(ObserveSettingsTest, ListenValues) {
  struct Case {
    std::string value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"127.0.0.1:9464", true},
      {":9464", true},
      {"[::1]:9464", true},
      {"localhost:9464", true},
      {"0.0.0.0:65535", true},
      {"9464", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:0", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:99999999999", false},
      {"127.0.0.1:94a4", false},
      {"127.0.0.1:-1", false},
      {"::1:9464", false},
      {"[::1:9464", false},
      {"[]:9464", false},
      {"my host:9464", false},
      {"http://127.0.0.1:9464", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!CheckListen(c.value), c.ok) << '"' << c.value << '"';
  }
}

TEST(ObserveSettingsTest, ABadValueNamesTheKey) {
  struct Case {
    const char* toml;
    std::string listen;  // empty with error
    const char* error;   // part of the error's text; null: none
  };
  const std::vector<Case> cases = {
      {"", "", nullptr},
      {"[observe]\nlisten = \"127.0.0.1:9464\"\n", "127.0.0.1:9464", nullptr},
      {"[observe]\nlisten = 9464\n", "",
       "observe.listen \"9464\" is not \"host:port\" (for example \"127.0.0.1:9464\") nor empty: "
       "missing port"},
      {"[observe]\nlisten = \"127.0.0.1:http\"\n", "", "observe.listen \"127.0.0.1:http\""},
      {"[observe]\nlisten = [1, 2]\n", "", "observe.listen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    platform::toml::Loader l;
    ASSERT_FALSE(l.Read(c.toml));
    auto s = LoadSettings(l);
    if (!c.error) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(s->Listen, c.listen);
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().Text().find(c.error), std::string::npos) << s.error().Text();
    }
  }
}

}  // namespace
}  // namespace observe
