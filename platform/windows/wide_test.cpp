#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>

#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace platform::windows {
namespace {

TEST(WideTest, RoundTripsAndReplacesInvalidBytes) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  } cases[] = {
      {"", L""},
      {"COM3", L"COM3"},
      {"c:/ProgramData/Caf\xc3\xa9/log", L"c:/ProgramData/Caf\u00e9/log"},
      {"\xf0\x9f\x94\x91", L"\U0001F511"},  // outside the basic plane: a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(Narrow(c.utf16), c.utf8) << c.utf8;
  }
  EXPECT_EQ(Widen("A\xff"
                  "B"),
            L"A\uFFFD"
            L"B");
}

TEST(ErrorTextTest, NamesTheCallAndTheSystemText) {
  std::string text = SysError("open", "c:/x", ERROR_FILE_NOT_FOUND).Text();
  EXPECT_TRUE(text.starts_with("open c:/x: ")) << text;
  EXPECT_GT(text.size(), std::string("open c:/x: ").size());
  EXPECT_NE(text.back(), '.') << text;
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(text[std::string("open c:/x: ").size()])))
      << text;
  EXPECT_NE(text.back(), '\n') << text;
  EXPECT_EQ(ErrorText(0xDEADBEEF), "error 3735928559");
}

}  // namespace
}  // namespace platform::windows
