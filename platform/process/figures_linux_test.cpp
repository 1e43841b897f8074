#include "platform/process/figures_linux.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace platform::process
