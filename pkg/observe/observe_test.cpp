#include "pkg/observe/observe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel_version.h"
#include "pkg/observe/state.h"
#include "pkg/observe/testing/exposition.h"
#include "pkg/observe/testing/metrics_text.h"
#include "pkg/observe/testing/state.h"
#include "tests/support/env.h"

namespace observe {
namespace {

using namespace std::chrono_literals;
using testing::Samples;

class ObserveTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ResetState(); }
  void TearDown() override { testing::ResetState(); }
};

// The counters are the process's: each case looks at how far its reports moved them.
TEST_F(ObserveTest, ReportsMoveTheirCounters) {
  struct Case {
    const char* what;
    std::function<void()> report;
    std::vector<std::pair<std::string, double>> moved;  // every other series checked stays
  };
  const std::vector<Case> cases = {
      {"a grant at the entry",
       [] { ScanDecided("entry", Decision::Granted); },
       {{R"(ostrel_scans_total{decision="granted",role="entry"})", 1}}},
      {"a refusal at the exit",
       [] { ScanDecided("exit", Decision::Refused); },
       {{R"(ostrel_scans_total{decision="refused",role="exit"})", 1}}},
      {"a release and an error without a role",
       [] {
         ScanDecided("", Decision::Release);
         ScanDecided("", Decision::Error);
         ScanDecided("side door", Decision::Error);
       },
       {{R"(ostrel_scans_total{decision="release",role="none"})", 1},
        {R"(ostrel_scans_total{decision="error",role="none"})", 2}}},
      {"a code read", [] { CodeRead("exit"); }, {{R"(ostrel_codes_read_total{role="exit"})", 1}}},
      {"an offline grant",
       [] { OfflineGrant("entry"); },
       {{R"(ostrel_offline_grants_total{role="entry"})", 1}}},
      {"an access request that went well in 3 ms",
       [] { ExchangeDone(Request::Access, "127.0.0.1:8080", true, 3ms, ""); },
       {{R"(ostrel_events_requests_total{kind="access",result="ok"})", 1},
        {R"(ostrel_events_request_duration_seconds_count{kind="access"})", 1},
        {R"(ostrel_events_request_duration_seconds_bucket{kind="access",le="0.0025"})", 0},
        {R"(ostrel_events_request_duration_seconds_bucket{kind="access",le="0.005"})", 1},
        {R"(ostrel_events_request_duration_seconds_bucket{kind="access",le="10"})", 1},
        {R"(ostrel_events_request_duration_seconds_bucket{kind="access",le="+Inf"})", 1},
        {R"(ostrel_events_request_duration_seconds_sum{kind="access"})", 0.003}}},
      {"two failed status requests, one past every bucket",
       [] {
         ExchangeDone(Request::Status, "127.0.0.1:8080", false, 20s, "connection refused");
         ExchangeDone(Request::Status, "127.0.0.1:8080", false, 1ms, "connection refused");
       },
       {{R"(ostrel_events_requests_total{kind="status",result="failed"})", 2},
        {R"(ostrel_events_request_duration_seconds_bucket{kind="status",le="0.001"})", 1},
        {R"(ostrel_events_request_duration_seconds_bucket{kind="status",le="10"})", 1},
        {R"(ostrel_events_request_duration_seconds_bucket{kind="status",le="+Inf"})", 2},
        {R"(ostrel_events_request_duration_seconds_count{kind="status"})", 2},
        {R"(ostrel_events_request_duration_seconds_sum{kind="status"})", 20.001}}},
      {"a heartbeat of each kind",
       [] {
         HeartbeatDone(true, "");
         HeartbeatDone(false, "timeout");
       },
       {{R"(ostrel_heartbeats_total{result="ok"})", 1},
        {R"(ostrel_heartbeats_total{result="failed"})", 1}}},
      {"a door forced at the entry and closed",
       [] {
         DoorEvent("entry", DoorEventKind::Forced);
         DoorEvent("entry", DoorEventKind::Closed);
       },
       {{R"(ostrel_door_events_total{kind="forced",side="entry"})", 1},
        {R"(ostrel_door_events_total{kind="closed",side="entry"})", 1}}},
      {"a door held open at the exit, and two presses there",
       [] {
         DoorEvent("exit", DoorEventKind::HeldOpen);
         DoorEvent("exit", DoorEventKind::RequestToExit);
         DoorEvent("exit", DoorEventKind::RequestToExit);
       },
       {{R"(ostrel_door_events_total{kind="held_open",side="exit"})", 1},
        {R"(ostrel_door_events_total{kind="request_to_exit",side="exit"})", 2}}},
      {"the exit door forced",
       [] { DoorEvent("exit", DoorEventKind::Forced); },
       {{R"(ostrel_door_events_total{kind="forced",side="exit"})", 1}}},
      {"a side that is no side of the door counts nowhere",
       [] {
         DoorEvent("", DoorEventKind::Forced);
         DoorEvent("none", DoorEventKind::Forced);
       },
       {}},
  };
  // Every series any case moves: a case must leave the others' alone.
  std::vector<std::string> all;
  for (const auto& c : cases) {
    for (const auto& [key, n] : c.moved) all.push_back(key);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Samples before(MetricsText());
    c.report();
    const Samples after(MetricsText());
    for (const auto& key : all) {
      double want = 0;
      for (const auto& [k, n] : c.moved) {
        if (k == key) want = n;
      }
      ASSERT_TRUE(after.Get(key)) << key;
      EXPECT_NEAR(after.At(key) - before.At(key), want, 1e-9) << key;
    }
  }
}

TEST_F(ObserveTest, MetricsTextDeclaresTypesAndEverySeriesFromTheStart) {
  const Samples s(MetricsText());
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"ostrel_scans_total", "counter"},
           {"ostrel_events_request_duration_seconds", "histogram"},
           {"ostrel_readers_open", "gauge"},
           {"ostrel_build_info", "gauge"},
           {"ostrel_access_last_success_timestamp_seconds", "gauge"},
           {"ostrel_heartbeat_last_success_timestamp_seconds", "gauge"},
           {"ostrel_offline_cache_entries", "gauge"},
           {"ostrel_door_events_total", "counter"},
           {"process_cpu_seconds_total", "counter"},
           {"process_resident_memory_bytes", "gauge"},
           {"process_virtual_memory_bytes", "gauge"}}) {
    EXPECT_EQ(s.Type(name), type) << name;
  }
  EXPECT_EQ(s.At(std::string("ostrel_build_info{edition=\"") + OSTREL_EDITION_NAME +
                 "\",version=\"" + OSTREL_VERSION + "\"}"),
            1);
  // A series that nothing moved yet is there at 0 or more, so that a rate over it works.
  for (const char* role : {"entry", "exit", "none"}) {
    for (const char* d : {"granted", "refused", "release", "error"}) {
      const std::string key =
          std::string("ostrel_scans_total{decision=\"") + d + "\",role=\"" + role + "\"}";
      EXPECT_TRUE(s.Get(key)) << key;
    }
  }
  for (const char* side : {"entry", "exit"}) {
    for (const char* kind : {"held_open", "forced", "closed", "request_to_exit"}) {
      const std::string key =
          std::string("ostrel_door_events_total{kind=\"") + kind + "\",side=\"" + side + "\"}";
      EXPECT_TRUE(s.Get(key)) << key;
    }
  }
}

TEST_F(ObserveTest, ProcessFiguresAreThisProcesss) {
  const Samples s(MetricsText());
  EXPECT_GT(s.At("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(s.At("process_cpu_seconds_total"), 0);
  // Wine does not count a process's handles: its GetProcessHandleCount gives 0; nor its private
  // commit, which it gives as 0 as well.
  if (!testsupport::UnderWine()) {
    EXPECT_GT(s.At("process_virtual_memory_bytes"), 0);
    EXPECT_GE(s.At("process_open_fds"), 3);
  }
  const double now = static_cast<double>(std::time(nullptr));
  const double start = s.At("process_start_time_seconds");
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // no test run takes an hour
}

// The times of the last access request and of the last heartbeat that went well: failures and
// the other request leave them where they were.
TEST_F(ObserveTest, LastSuccessTimes) {
  const std::string access = "ostrel_access_last_success_timestamp_seconds";
  const std::string heartbeat = "ostrel_heartbeat_last_success_timestamp_seconds";
  struct Case {
    const char* what;
    std::function<void()> report;
    bool accessMoves, heartbeatMoves;
  };
  const std::vector<Case> cases = {
      {"a failed access request",
       [] { ExchangeDone(Request::Access, "127.0.0.1:1", false, 1ms, "connection refused"); },
       false, false},
      {"a status request that went well",
       [] { ExchangeDone(Request::Status, "127.0.0.1:1", true, 1ms, ""); }, false, false},
      {"a failed heartbeat", [] { HeartbeatDone(false, "timed out"); }, false, false},
      {"an access request that went well",
       [] { ExchangeDone(Request::Access, "127.0.0.1:1", true, 1ms, ""); }, true, false},
      {"a heartbeat that went well", [] { HeartbeatDone(true, ""); }, false, true},
  };
  auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Samples before(MetricsText());
    // Apart by more than a double's rounding of the epoch's seconds.
    std::this_thread::sleep_for(2ms);
    const double from = now();
    c.report();
    const double to = now();
    const Samples after(MetricsText());
    for (const auto& [name, moves] :
         {std::pair{access, c.accessMoves}, std::pair{heartbeat, c.heartbeatMoves}}) {
      ASSERT_TRUE(after.Get(name)) << name;
      if (moves) {
        // The text carries 16 significant digits: microseconds, rounded either way, while a
        // clock may tick in 100 ns steps (Windows) and give from == to.
        EXPECT_GE(after.At(name), from - 1e-6) << name;
        EXPECT_LE(after.At(name), to + 1e-6) << name;
      } else {
        EXPECT_EQ(after.At(name), before.At(name)) << name;
      }
    }
  }
}

TEST_F(ObserveTest, OfflineCacheSizeIsTheLastReported) {
  for (std::size_t n : {3u, 0u, 10000u, 0u}) {
    OfflineCacheSize(n);
    EXPECT_EQ(Samples(MetricsText()).At("ostrel_offline_cache_entries"), static_cast<double>(n));
  }
}

// The whole text as a strict scraper reads it, after every kind of report.
TEST_F(ObserveTest, MetricsTextPassesAStrictReader) {
  ReaderState("/dev/ttyACM0", "id-0", "entry", true, "");
  ScanDecided("exit", Decision::Granted);
  ExchangeDone(Request::Access, "127.0.0.1:1", true, 3ms, "");
  ExchangeDone(Request::Status, "127.0.0.1:1", false, 30s, "timed out");
  HeartbeatDone(true, "");
  OfflineCacheSize(2);
  EXPECT_EQ(testing::ExpositionErrors(MetricsText()), std::vector<std::string>{});
}

// The strict reader itself: each fault a scraper refuses is named.
TEST(ExpositionErrors, NamesWhatAScraperRefuses) {
  const std::string head = "# HELP a_total A.\n# TYPE a_total counter\n";
  struct Case {
    std::string text;
    const char* fault;  // part of the first error; null: none
  };
  const std::vector<Case> cases = {
      {head + "a_total 1\n", nullptr},
      {head + "a_total{x=\"a\\\\b\\\"c\\nd\"} 1 1700000000000\n", nullptr},
      {"# HELP h_seconds H.\n# TYPE h_seconds histogram\nh_seconds_bucket{le=\"1\"} 1\n"
       "h_seconds_bucket{le=\"+Inf\"} 2\nh_seconds_sum 3\nh_seconds_count 2\n",
       nullptr},
      {head + "a_total 1", "line feed"},
      {"# TYPE a_total counter\na_total 1\n", "without HELP and TYPE"},
      {"# HELP a_total A.\na_total 1\n", "without HELP and TYPE"},
      {"a_total 1\n", "before any TYPE"},
      {head + "a_total 1\n" + head, "after the family's samples"},
      {head + "a_total 1\n# HELP b_total B.\n# TYPE b_total counter\nb_total 1\n" + head,
       "declared twice"},
      {head + "b_total 1\n", "outside its family"},
      {"# HELP a A.\n# TYPE a counter\na 1\n", "not named *_total"},
      {head + "a_total -1\n", "negative counter"},
      {head + "a_total 1\na_total 2\n", "series twice"},
      {head + "a_total{x=\"1\",x=\"2\"} 1\n", "bad labels"},
      {head + "a_total{x=\"a\\tb\"} 1\n", "bad labels"},
      {head + "a_total{x=\"open} 1\n", "bad labels"},
      {head + "a_total{1x=\"a\"} 1\n", "bad labels"},
      {head + "a_total{__x=\"a\"} 1\n", "bad labels"},
      {head + "a_total{x=\"a\",} 1\n", "bad labels"},
      {head + "a_total 1,5\n", "bad value"},
      {head + "a_total inf\n", "bad value"},
      {head + "a_total 1 2 3\n", "time stamp"},
      {head + "a_total  1\n", "bad value"},
      {"# HELP 1a_total A.\n# TYPE 1a_total counter\n", "not a HELP or TYPE line"},
      {head + "a-b_total 1\n", "bad metric name"},
      {"# HELP a A.\n# TYPE a gauges\na 1\n", "unknown type"},
      {"# HELP a A \\x.\n# TYPE a gauge\na 1\n", "bad escape in HELP"},
      {"# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 3\nh_count 1\n",
       "equal to its count"},
      {"# HELP h H.\n# TYPE h histogram\nh_bucket 2\n", "without le"},
      {"# HELP h H.\n# TYPE h histogram\nh 2\n", "without _bucket"},
      {head + "# comment\n", "not a HELP or TYPE line"},
      {head + "\na_total 1\n", "empty line"},
  };
  for (const auto& c : cases) {
    const auto errors = testing::ExpositionErrors(c.text);
    if (!c.fault) {
      EXPECT_EQ(errors, std::vector<std::string>{}) << c.text;
      continue;
    }
    ASSERT_FALSE(errors.empty()) << c.text;
    EXPECT_NE(errors[0].find(c.fault), std::string::npos) << errors[0];
  }
}

TEST_F(ObserveTest, ReadersOpenCountsOpenPortsByRole) {
  auto open = [] {
    const Samples s(MetricsText());
    return std::vector<double>{s.At(R"(ostrel_readers_open{role="entry"})"),
                               s.At(R"(ostrel_readers_open{role="exit"})"),
                               s.At(R"(ostrel_readers_open{role="none"})")};
  };
  EXPECT_EQ(open(), (std::vector<double>{0, 0, 0}));
  ReaderState("/dev/ttyACM0", "id-0", "entry", true, "");
  ReaderState("/dev/ttyACM1", "id-1", "exit", false, "no such file");
  ReaderState("/dev/ttyACM2", "id-2", "", true, "");
  EXPECT_EQ(open(), (std::vector<double>{1, 0, 1}));
  ReaderState("/dev/ttyACM1", "id-1", "exit", true, "");
  ReaderGone("/dev/ttyACM0");
  EXPECT_EQ(open(), (std::vector<double>{0, 1, 1}));
}

TEST_F(ObserveTest, ReaderStateKeepsOneEntryPerPort) {
  ReaderState("/dev/ttyACM0", "id-0", "entry", false, "permission denied");
  ReaderState("/dev/ttyACM0", "id-0", "entry", true, "");
  ReaderGone("/dev/ttyACM9");  // never seen: nothing happens
  auto s = Take();
  ASSERT_EQ(s.readers.size(), 1u);
  EXPECT_TRUE(s.readers[0].open);
  EXPECT_EQ(s.readers[0].lastError, "");
  ReaderGone("/dev/ttyACM0");
  EXPECT_TRUE(Take().readers.empty());
}

TEST_F(ObserveTest, CodeReadMarksTheOpenReaderOfThatRole) {
  ReaderState("/dev/ttyACM0", "id-0", "entry", true, "");
  ReaderState("/dev/ttyACM1", "id-1", "exit", true, "");
  ReaderState("/dev/ttyACM2", "id-2", "", true, "");
  const auto before = std::chrono::system_clock::now();
  CodeRead("exit");
  auto s = Take();
  ASSERT_EQ(s.readers.size(), 3u);
  EXPECT_FALSE(s.readers[0].lastCode);
  ASSERT_TRUE(s.readers[1].lastCode);
  EXPECT_GE(*s.readers[1].lastCode, before);
  EXPECT_FALSE(s.readers[2].lastCode);
}

TEST_F(ObserveTest, ExchangesCountFailuresInARow) {
  ExchangeDone(Request::Access, "10.0.0.1:80", false, 5ms, "connection refused");
  ExchangeDone(Request::Status, "10.0.0.1:80", false, 6ms, "timed out");
  auto e = Take().exchange;
  EXPECT_EQ(e.consecutiveFailures, 2u);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error, "timed out");
  EXPECT_EQ(e.request, Request::Status);
  EXPECT_EQ(e.latency, 6ms);

  ExchangeDone(Request::Access, "10.0.0.2:80", true, 2ms, "");
  e = Take().exchange;
  EXPECT_EQ(e.consecutiveFailures, 0u);
  EXPECT_TRUE(e.ok);
  EXPECT_EQ(e.error, "");
  EXPECT_EQ(e.address, "10.0.0.2:80");
}

TEST_F(ObserveTest, HeartbeatKeepsTheLastOutcome) {
  EXPECT_FALSE(Take().heartbeat.at);
  HeartbeatDone(false, "connection refused");
  auto b = Take().heartbeat;
  ASSERT_TRUE(b.at);
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.error, "connection refused");
  HeartbeatDone(true, "");
  b = Take().heartbeat;
  EXPECT_TRUE(b.ok);
  EXPECT_EQ(b.error, "");
}

// Reports from several tasks while scrapes run: none is lost.
TEST_F(ObserveTest, ConcurrentReportsAndScrapesLoseNothing) {
  const std::string key = R"(ostrel_scans_total{decision="granted",role="exit"})";
  const double before = Samples(MetricsText()).At(key);
  constexpr int kTasks = 4, kEach = 2000;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([t] {
      const std::string port = "/dev/ttyUSB" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        ScanDecided("exit", Decision::Granted);
        ReaderState(port, "id", "exit", i % 2 == 0, "");
        ExchangeDone(Request::Access, "127.0.0.1:1", true, 1ms, "");
      }
    });
  }
  std::thread scraper([] {
    for (int i = 0; i < 50; ++i) (void)MetricsText();
  });
  for (auto& t : tasks) t.join();
  scraper.join();
  EXPECT_EQ(Samples(MetricsText()).At(key) - before, kTasks * kEach);
}

}  // namespace
}  // namespace observe
