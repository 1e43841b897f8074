#include "platform/log/colour.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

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

// The attribute path shows the same colours as the escape path, on the console's own background.
TEST(AttributeStretches, ColoursBecomeAttributesAndTextStaysWhole) {
  using S = log::ColourStretch;
  constexpr std::uint16_t plain = 0x17;  // light grey on blue
  constexpr std::uint16_t red = 0x14, grey = 0x18, cyan = 0x13, magenta = 0x15, yellow = 0x16,
                          green = 0x12;
  struct Case {
    const char* name;
    std::string_view line;
    std::vector<S> want;
  };
  const Case cases[] = {
      {"no colour", "plain text\n", {{"plain text\n", plain}}},
      {"empty line", "", {}},
      {"error entry",
       "\x1b[90m12:49\x1b[0m \x1b[31mERR\x1b[0m 1 \x1b[36m>\x1b[0m "
       "\x1b[31merror=\"x\"\x1b[0m\x1b[0m \n",
       {{"12:49", grey},
        {" ", plain},
        {"ERR", red},
        {" 1 ", plain},
        {">", cyan},
        {" ", plain},
        {"error=\"x\"", red},
        {" \n", plain}}},
      {"field key and value in two colours",
       "\x1b[36mk=\x1b[90m7\x1b[0m",
       {{"k=", cyan}, {"7", grey}}},
      {"every level colour",
       "\x1b[35mT\x1b[33mD\x1b[32mI",
       {{"T", magenta}, {"D", yellow}, {"I", green}}},
      {"UTF-8 kept whole", "\x1b[32m\xc3\xa9t\xc3\xa9\x1b[0m", {{"\xc3\xa9t\xc3\xa9", green}}},
      {"unknown code stays text", "a\x1b[1mb", {{"a\x1b[1mb", plain}}},
      {"unfinished sequence stays text", "a\x1b[31", {{"a\x1b[31", plain}}},
      {"lone escape stays text",
       "a\x1b"
       "b\x1b",
       {{"a\x1b"
         "b\x1b",
         plain}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::AttributeStretches(c.line, plain), c.want) << c.name;
  }
}

}  // namespace
