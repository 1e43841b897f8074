#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/log/outputs.h"
#include "tests/support/log_capture.h"

namespace {

namespace log = platform::log;
namespace errors = platform::errors;
using namespace std::chrono_literals;

using Capture = testsupport::LogCapture;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cap = std::make_shared<Capture>();
    log::SetOutputs({cap});
    log::SetLevel(log::Level::Trace);
    log::SetUtcOffset(0);
  }
  void TearDown() override {
    log::SetOutputs({});
    log::SetLevel(log::Level::Error);
  }
  std::shared_ptr<Capture> cap;
};

TEST_F(LoggerTest, LevelGatesEntries) {
  struct Case {
    log::Level level;
    int written;  // of trace, debug, info, warn, error
  } cases[] = {
      {log::Level::Trace, 5}, {log::Level::Info, 3}, {log::Level::Error, 1},
      {log::Level::Fatal, 0}, {log::Level::None, 0},
  };
  for (const auto& c : cases) {
    cap->Clear();
    log::SetLevel(c.level);
    log::Trace().Msg("t");
    log::Debug().Msg("d");
    log::Info().Msg("i");
    log::Warn().Msg("w");
    log::Error().Msg("e");
    EXPECT_EQ(cap->Lines().size(), static_cast<size_t>(c.written)) << static_cast<int>(c.level);
  }
}

TEST_F(LoggerTest, DisabledEntryIsInert) {
  log::SetLevel(log::Level::Warn);
  auto e = log::Debug();
  EXPECT_FALSE(e.Enabled());
  e.Str("k", "v").Int("n", 1).Msgf("%s", "x");
  EXPECT_TRUE(cap->Lines().empty());
}

TEST_F(LoggerTest, NoneSilencesFatalAndProcessGoesOn) {
  log::SetLevel(log::Level::None);
  log::Fatal().Err(errors::New("boom")).Msg("");
  EXPECT_TRUE(cap->Lines().empty());
}

TEST_F(LoggerTest, FieldsInOrderCallerAndMainTask) {
  int line = __LINE__ + 1;
  log::Info().Str("b", "2").Int("a", 1).Err(errors::Error()).Bool("z", false).Msg("done");
  ASSERT_EQ(cap->Lines().size(), 1u);
  const std::string l = cap->Lines()[0];
  std::string caller = "\"caller\":\"log_test.cpp:" + std::to_string(line) + "\",\"task\":1,";
  EXPECT_NE(l.find(caller), std::string::npos) << l;
  EXPECT_NE(l.find("\"b\":\"2\",\"a\":1,\"error\":null,\"z\":false,\"message\":\"done\"}"),
            std::string::npos)
      << l;
}

TEST_F(LoggerTest, OtherTasksGetOtherNumbers) {
  EXPECT_EQ(log::TaskNumber(), 1u) << "the main task is 1";
  std::uint64_t other = 0;
  std::thread([&] {
    other = log::TaskNumber();
    log::Info().Msg("from a task");
  }).join();
  EXPECT_GT(other, 1u);
  ASSERT_EQ(cap->Lines().size(), 1u);
  EXPECT_NE(cap->Lines()[0].find("\"task\":" + std::to_string(other) + ","), std::string::npos);
}

TEST_F(LoggerTest, PrintfMessages) {
  log::Debug().Msgf("QR: %s", std::string("ABC"));
  log::Debug().Msgf("Found device: %s (%d)", "COM3", 7);
  log::Debug().Msgf("%q");  // a bad format is written, not thrown
  ASSERT_EQ(cap->Messages().size(), 3u);
  EXPECT_EQ(cap->Messages()[0], "QR: ABC");
  EXPECT_EQ(cap->Messages()[1], "Found device: COM3 (7)");
  EXPECT_EQ(cap->Messages()[2].rfind("%q", 0), 0u);
}

TEST_F(LoggerTest, EntryStartedWhileBuildingAnother) {
  auto nested = [] {
    log::Warn().Str("inner", "1").Msg("inner");
    return std::string("outer-value");
  };
  log::Info().Str("a", "x").Str("b", nested()).Msg("outer");
  ASSERT_EQ(cap->Messages().size(), 2u);
  EXPECT_EQ(cap->Messages()[0], "inner");
  EXPECT_NE(cap->Lines()[1].find("\"a\":\"x\",\"b\":\"outer-value\",\"message\":\"outer\""),
            std::string::npos)
      << cap->Lines()[1];
}

TEST_F(LoggerTest, FanOutGivesSameEntryToEveryOutputInOrder) {
  auto second = std::make_shared<Capture>();
  log::SetOutputs({cap, second});
  log::Error().Str("k", "v").Msg("both");
  ASSERT_EQ(cap->Lines().size(), 1u);
  ASSERT_EQ(second->Lines().size(), 1u);
  EXPECT_EQ(cap->Lines()[0], second->Lines()[0]);
}

TEST_F(LoggerTest, UnfinishedEntryIsDropped) {
  {
    auto e = log::Info();
    e.Str("k", "v");
  }
  log::Info().Msg("next");
  ASSERT_EQ(cap->Lines().size(), 1u);
  EXPECT_EQ(cap->Lines()[0].find("\"k\""), std::string::npos);
}

TEST_F(LoggerTest, DurationsAndTimesThroughTheApi) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1685702964)) + 120ms;
  log::Info().Dur("duration", 1500us).Time("at", t, 7200).Msg("");
  ASSERT_EQ(cap->Lines().size(), 1u);
  EXPECT_NE(cap->Lines()[0].find("\"duration\":1.500000,\"at\":\"2023-06-02T12:49:24.12+02:00\"}"),
            std::string::npos)
      << cap->Lines()[0];
}

TEST(LoggerDeath, FatalEndsProcessWith255OnceWritten) {
  EXPECT_EXIT(
      {
        log::SetOutputs({std::make_shared<log::ConsoleOutput>(2, false)});
        log::SetLevel(log::Level::Error);
        log::Fatal().Err(errors::New("cannot load config")).Msg("");
      },
      ::testing::ExitedWithCode(255), "FTL 1 log_test.cpp:.+ > error=\"cannot load config\" ");
}

// With no output at all entries are not even built, but a fatal one still ends the process.
TEST(LoggerDeath, NoOutputsSkipEntriesButFatalStillEnds) {
  log::SetOutputs({});
  log::SetLevel(log::Level::Trace);
  auto e = log::Info();
  EXPECT_FALSE(e.Enabled());
  e.Str("k", "v").Msg("nowhere");
  log::SetLevel(log::Level::Error);
  EXPECT_EXIT(
      {
        log::SetOutputs({});
        log::Fatal().Msg("no output");
      },
      ::testing::ExitedWithCode(255), "");
}

}  // namespace
