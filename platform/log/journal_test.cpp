#include "platform/log/journal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace log = platform::log;

TEST(Journal, StreamNamedByJournalStream) {
  constexpr std::uint64_t kDev = 64769, kIno = 123456789;
  struct Case {
    const char* value;  // JOURNAL_STREAM; null: unset
    bool journal;
  };
  const std::vector<Case> cases = {
      {nullptr, false},
      {"64769:123456789", true},
      {"64769:123456788", false},  // another stream of the same device
      {"64768:123456789", false},  // the same inode on another device
      {"", false},
      {"64769", false},
      {"64769:", false},
      {":123456789", false},
      {"64769:123456789:1", false},
      {"64769:123456789x", false},
      {" 64769:123456789", false},
      {"+64769:123456789", false},
      {"-64769:123456789", false},
      {"64769:123456789\n", false},
      {"99999999999999999999999:123456789", false},  // past 64 bits
      {"0x fd01:123456789", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::JournalStreamIs(c.value, kDev, kIno), c.journal)
        << (c.value ? c.value : "(unset)");
  }
  // The largest numbers a stat gives still match.
  EXPECT_TRUE(
      log::JournalStreamIs("18446744073709551615:18446744073709551615", UINT64_MAX, UINT64_MAX));
}

TEST(Journal, PrefixByLevel) {
  struct Case {
    log::Level level;
    const char* prefix;
  };
  for (const Case& c : {Case{log::Level::Trace, "<7>"}, Case{log::Level::Debug, "<7>"},
                        Case{log::Level::Info, "<6>"}, Case{log::Level::Warn, "<4>"},
                        Case{log::Level::Error, "<3>"}, Case{log::Level::Fatal, "<2>"},
                        Case{log::Level::Panic, "<2>"}}) {
    EXPECT_EQ(log::JournalPrefix(c.level), c.prefix) << log::LevelLabel(c.level);
  }
}

// The journal's line is the plain console line behind its prefix; a line feed in the message
// starts a journal line that keeps the priority.
TEST(Journal, LineIsThePlainConsoleLineWithItsPriority) {
  log::Entry e;
  e.level = log::Level::Error;
  e.timeNs = 1'700'000'000'123'000'000;
  e.task = 7;
  e.file = "loop.cpp";
  e.line = 42;
  e.fields.push_back({log::Field::Kind::Text, "port", "/dev/ttyACM0"});
  // Everything before the message: the console line of an empty message without its line feed.
  std::string head;
  log::FormatConsole(e, false, head);
  head.pop_back();
  struct Case {
    const char* message;
    std::string tail;  // the journal's text after head
  };
  const std::vector<Case> cases = {
      {"can't open", "can't open\n"},
      {"first\nsecond", "first\n<3>second\n"},
      {"ends in a line feed\n", "ends in a line feed\n<3>\n"},
  };
  for (const auto& c : cases) {
    e.message = c.message;
    std::string got = "kept ";
    log::FormatJournal(e, got);
    EXPECT_EQ(got, "kept <3>" + head + c.tail) << c.message;
  }
  EXPECT_EQ(head.find('\x1b'), std::string::npos) << "no colour in the journal";
  EXPECT_TRUE(head.find("loop.cpp:42") != std::string::npos) << head;
}

}  // namespace
