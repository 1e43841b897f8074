#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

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

}  // namespace
