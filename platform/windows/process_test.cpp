#include "platform/windows/process.h"

#include <gtest/gtest.h>

namespace platform::windows {
namespace {

TEST(ParentExe, FindsTheParentsName) {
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

}  // namespace
}  // namespace platform::windows
