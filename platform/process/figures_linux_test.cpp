#include "platform/process/figures_linux.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/process/figures.h"

namespace platform::process {
namespace {

TEST(ParseStat, TakesTheFieldsAfterTheCommandName) {
  // Fields 3 to 24: state ... utime stime ... starttime vsize rss.
  const std::string rest =
      " S 1 1234 1234 0 -1 4194560 100 0 0 0 25 7 0 0 20 0 1 0 5000 123456789 300 "
      "18446744073709551615\n";
  struct Case {
    std::string stat;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1234 (Ostrel)" + rest, true},
      // A name with blanks and parentheses of its own: only the last ')' ends it.
      {"1234 (a) S 9 (b c)" + rest, true},
      {"1234 (Ostrel) S 1 1234 1234 0 -1 4194560 100 0 0 0 25 7 0 0 20 0 1 0 5000", false},
      {"1234 (Ostrel) S 1 1234 1234 0 -1 4194560 100 0 0 0 25 x7 0 0 20 0 1 0 5000 1 2", false},
      {"1234 (Ostrel) S 1 1234 1234 0 -1 4194560 100 0 0 0 -25 7 0 0 20 0 1 0 5000 1 2", false},
      {"1234 Ostrel" + rest, false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto s = ParseStat(c.stat);
    ASSERT_EQ(s.has_value(), c.ok) << c.stat;
    if (!s) continue;
    EXPECT_EQ(s->userTicks, 25u);
    EXPECT_EQ(s->systemTicks, 7u);
    EXPECT_EQ(s->startTicks, 5000u);
    EXPECT_EQ(s->virtualBytes, 123456789u);
  }
}

double cpuClock() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(ReadFigures, ThisProcesss) {
  const Figures before = ReadFigures();
  ASSERT_TRUE(before.cpuSeconds && before.virtualBytes && before.residentBytes && before.maxFiles);
  EXPECT_GE(*before.virtualBytes, *before.residentBytes);

  // The soft limit as it stands, and as it changes.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(*before.maxFiles, static_cast<double>(lim.rlim_cur));
  rlimit lower = lim;
  lower.rlim_cur = lim.rlim_cur > 64 ? lim.rlim_cur - 1 : lim.rlim_cur;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lower), 0);
  EXPECT_EQ(ReadFigures().maxFiles, static_cast<double>(lower.rlim_cur));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  // Half a second of work shows in the CPU seconds (counted in ticks of 10 ms or less).
  const double start = cpuClock();
  volatile unsigned long spin = 0;
  while (cpuClock() - start < 0.5) spin = spin + 1;
  const double moved = *ReadFigures().cpuSeconds - *before.cpuSeconds;
  EXPECT_GE(moved, 0.4);
  EXPECT_LE(moved, cpuClock() - start + 0.1);
}

}  // namespace
}  // namespace platform::process
