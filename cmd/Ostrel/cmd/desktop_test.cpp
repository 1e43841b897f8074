#include "cmd/Ostrel/cmd/desktop.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(Desktop, ParentExeFindsTheParentsName) {
  const std::vector<ProcessEntry> list = {
      {4, 0, "System"},           {1200, 4, "explorer.exe"},
      {3000, 1200, "Ostrel.exe"}, {3100, 2900, "Ostrel.exe"},  // its parent has ended
      {3200, 1500, "Ostrel.exe"}, {1500, 1200, "cmd.exe"},     // the parent listed after the child
  };
  struct Case {
    uint32_t self;
    std::optional<std::string> parent;
  } cases[] = {
      {3000, "explorer.exe"}, {3200, "cmd.exe"},
      {3100, std::nullopt},   {9999, std::nullopt},  // not in the list at all
      {4, std::nullopt},                             // parent 0 is nobody
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.self);
    EXPECT_EQ(ParentExe(list, c.self), c.parent);
  }
}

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
