#include <gtest/gtest.h>

#include "platform/log/log.h"

namespace {

namespace log = platform::log;

TEST(Level, AcceptedWordsAreMatchedExactly) {
  struct Case {
    std::string word;
    log::Level want;
  } cases[] = {
      {"trace", log::Level::Trace},  {"Trace", log::Level::Trace},   {"TRACE", log::Level::Trace},
      {"TRC", log::Level::Trace},    {"debug", log::Level::Debug},   {"DBG", log::Level::Debug},
      {"Info", log::Level::Info},    {"INF", log::Level::Info},      {"warn", log::Level::Warn},
      {"Warning", log::Level::Warn}, {"WARNING", log::Level::Warn},  {"WRN", log::Level::Warn},
      {"error", log::Level::Error},  {"ERR", log::Level::Error},     {"Fatal", log::Level::Fatal},
      {"FTL", log::Level::Fatal},    {"panic", log::Level::Panic},   {"PNC", log::Level::Panic},
      {"", log::Level::None},        {"Warnings", log::Level::None}, {"iNFO", log::Level::None},
      {" info", log::Level::None},   {"info ", log::Level::None},    {"trc", log::Level::None},
      {"none", log::Level::None},
  };
  for (const auto& c : cases) EXPECT_EQ(log::ParseLevel(c.word), c.want) << "'" << c.word << "'";
}

TEST(Level, WordsAndLabels) {
  EXPECT_EQ(log::LevelWord(log::Level::Warn), "warn");
  EXPECT_EQ(log::LevelWord(log::Level::Panic), "panic");
  EXPECT_EQ(log::LevelWord(log::Level::None), "");
  EXPECT_EQ(log::LevelLabel(log::Level::Debug), "DBG");
  EXPECT_EQ(log::LevelLabel(log::Level::None), "???");
}

}  // namespace
