#include "pkg/observe/observe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/observe/state.h"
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
  EXPECT_EQ(s.Type("ostrel_scans_total"), "counter");
  EXPECT_EQ(s.Type("ostrel_events_request_duration_seconds"), "histogram");
  EXPECT_EQ(s.Type("ostrel_readers_open"), "gauge");
  EXPECT_EQ(s.Type("process_resident_memory_bytes"), "gauge");
  // A series that nothing moved yet is there at 0 or more, so that a rate over it works.
  for (const char* role : {"entry", "exit", "none"}) {
    for (const char* d : {"granted", "refused", "release", "error"}) {
      const std::string key =
          std::string("ostrel_scans_total{decision=\"") + d + "\",role=\"" + role + "\"}";
      EXPECT_TRUE(s.Get(key)) << key;
    }
  }
}

TEST_F(ObserveTest, ProcessFiguresAreThisProcesss) {
  const Samples s(MetricsText());
  EXPECT_GT(s.At("process_resident_memory_bytes"), 1 << 20);
  // Wine does not count a process's handles: its GetProcessHandleCount gives 0.
  if (!testsupport::UnderWine()) {
    EXPECT_GE(s.At("process_open_fds"), 3);
  }
  const double now = static_cast<double>(std::time(nullptr));
  const double start = s.At("process_start_time_seconds");
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);  // no test run takes an hour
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
