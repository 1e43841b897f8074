#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/outputs.h"

namespace {

namespace log = platform::log;

// The console mode and the terminal flag give two console outputs on one terminal: their lines
// never mix, even when a line is larger than the pipe takes in one write.
TEST(ConsoleOutput, OutputsOnOneTerminalKeepLinesWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  });
  constexpr std::ptrdiff_t kLine = 200000;
  constexpr size_t kLines = 10;
  auto writer = [&](char c) {
    log::ConsoleOutput out(p[1], false);
    const std::string text(kLine, c);
    log::Entry e;
    e.level = log::Level::Info;
    e.message = text;
    for (size_t i = 0; i < kLines; ++i) out.Write(e);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  size_t lines = 0;
  for (size_t start = 0; start < got.size();) {
    size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(got.data() + start, end - start);
    const auto as = std::count(line.begin(), line.end(), 'a');
    const auto bs = std::count(line.begin(), line.end(), 'b');
    EXPECT_TRUE((as >= kLine && bs < 10) || (bs >= kLine && as < 10)) << "a line mixes two writers";
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 2 * kLines);
}

// JOURNAL_STREAM as systemd sets it: "<device>:<inode>" of the stream given to the journal.
std::string streamOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Through a real pipe: the lines carry their priority only when JOURNAL_STREAM names that very
// pipe; otherwise they are exactly the console's.
TEST(ConsoleOutput, PrioritiesOnlyOnTheJournalsStream) {
  const char* saved = std::getenv("JOURNAL_STREAM");
  const std::string restore = saved ? saved : "";
  int other[2];
  ASSERT_EQ(::pipe(other), 0);
  struct Case {
    const char* what;
    std::function<std::string(int fd)> journalStream;  // empty text: unset
    bool prefixed;
  };
  const std::vector<Case> cases = {
      {"unset", [](int) { return std::string(); }, false},
      {"this stream", [](int fd) { return streamOf(fd); }, true},
      {"another stream", [&](int) { return streamOf(other[1]); }, false},
      {"malformed", [](int fd) { return streamOf(fd) + "x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::string value = c.journalStream(p[1]);
    if (value.empty()) {
      ::unsetenv("JOURNAL_STREAM");
    } else {
      ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    }
    struct Line {
      log::Level level;
      const char* message;
      const char* journal;  // the message's text in the journal, after the line's prefix
      const char* prefix;
    };
    const Line lines[] = {{log::Level::Error, "can't open", "can't open", "<3>"},
                          {log::Level::Info, "two\nlines", "two\n<6>lines", "<6>"},
                          {log::Level::Debug, "QR", "QR", "<7>"}};
    std::string want;
    {
      // Colour asked for: a pipe gets none either way.
      log::ConsoleOutput out(p[1], true);
      for (const auto& l : lines) {
        log::Entry e;
        e.level = l.level;
        e.message = l.message;
        out.Write(e);
        // Today's console line, prefixed when the stream is the journal's.
        std::string line;
        if (c.prefixed) e.message = l.journal;
        log::FormatConsole(e, false, line);
        want += (c.prefixed ? l.prefix : "") + line;
      }
    }
    ::close(p[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(p[0]);
    EXPECT_EQ(got, want);
  }
  ::close(other[0]);
  ::close(other[1]);
  if (saved) {
    ::setenv("JOURNAL_STREAM", restore.c_str(), 1);
  } else {
    ::unsetenv("JOURNAL_STREAM");
  }
}

}  // namespace
