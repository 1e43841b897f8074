#include "platform/log/colour.h"

#include <gtest/gtest.h>

namespace {

namespace log = platform::log;
using log::ConsoleColour;

TEST(DecideConsoleColour, BuildAndConsoleDecide) {
  struct Case {
    const char* name;
    bool isConsole;
    std::uint32_t build;
    bool accepts;  // what switching escapes on answers
    ConsoleColour want;
    bool asked;  // whether escapes were switched on at all
  };
  const Case cases[] = {
      {"redirected, new system", false, 19045, true, ConsoleColour::None, false},
      {"redirected, old system", false, 7601, true, ConsoleColour::None, false},
      {"build unknown", true, 0, true, ConsoleColour::TextAttributes, false},
      {"one build before", true, 16256, true, ConsoleColour::TextAttributes, false},
      {"first build", true, 16257, true, ConsoleColour::EscapeSequences, true},
      {"first build, console refuses", true, 16257, false, ConsoleColour::TextAttributes, true},
      {"Windows 10 22H2", true, 19045, true, ConsoleColour::EscapeSequences, true},
      {"Windows 11, console refuses", true, 22631, false, ConsoleColour::TextAttributes, true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    auto got = log::DecideConsoleColour(c.isConsole, c.build, [&] {
      asked = true;
      return c.accepts;
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

}  // namespace
