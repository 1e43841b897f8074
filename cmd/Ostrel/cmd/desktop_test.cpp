#include "cmd/Ostrel/cmd/desktop.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(Desktop, OnlyTheShellItselfCounts) {
  struct Case {
    std::optional<std::string> parent;
    bool desktop;
  } cases[] = {
      {"explorer.exe", true},
      {"cmd.exe", false},
      {"powershell.exe", false},
      {"EXPLORER.EXE", false},
      {"explorer.exe.exe", false},
      {"myexplorer.exe", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent.value_or("<none>"));
    EXPECT_EQ(StartedFromDesktop(c.parent), c.desktop);
  }
}

}  // namespace
}  // namespace cmd
