#include "platform/service/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace service = platform::service;

// How the C run-time splits a command line's arguments (after the program name), written from
// Microsoft's description of the rules, so that quoting is checked by reading it back.
std::vector<std::string> splitArgs(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < s.size() && s[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < s.size() && s[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg.push_back(s[i++]);
      }
    }
    out.push_back(arg);
  }
}

TEST(QuoteWindowsArg, QuotesOnlyWhatNeedsItAndReadsBackUnchanged) {
  struct Case {
    std::string arg, quoted;
  };
  const Case cases[] = {
      {"run", "run"},
      {"--level=Info", "--level=Info"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"C:\\path\\", "C:\\path\\"},              // no blank: bare, backslashes as they are
      {"C:\\my path\\", "\"C:\\my path\\\\\""},  // a trailing backslash before the quote
      {"a\\\\b c", "\"a\\\\b c\""},              // inner backslashes stay single
      {"a\\\"b", "\"a\\\\\\\"b\""},              // a backslash then a quote
      {"--config=C:/Program Files/app.toml", "\"--config=C:/Program Files/app.toml\""},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::QuoteWindowsArg(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(splitArgs(service::QuoteWindowsArg(c.arg)), std::vector<std::string>{c.arg}) << c.arg;
  }
}

TEST(WindowsCommandLine, ProgramInQuotesThenEachArgumentReadsBack) {
  const std::vector<std::string> args = {"run", "--level=Info", "", "a b\\", "x\"y"};
  std::string line = service::WindowsCommandLine("C:/Program Files/Ostrel/Ostrel.exe", args);
  ASSERT_TRUE(line.starts_with("\"C:/Program Files/Ostrel/Ostrel.exe\" "));
  std::string rest = line.substr(line.find("\" ") + 2);
  EXPECT_EQ(splitArgs(rest), args);
}

}  // namespace
