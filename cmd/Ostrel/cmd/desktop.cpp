#include "cmd/Ostrel/cmd/desktop.h"

namespace cmd {

std::optional<std::string> ParentExe(const std::vector<ProcessEntry>& processes, uint32_t self) {
  const ProcessEntry* me = nullptr;
  for (const auto& p : processes) {
    if (p.pid == self) me = &p;
  }
  if (!me) return std::nullopt;
  // Process 0 is the idle process, which is nobody's real parent.
  if (me->parent == 0 || me->parent == self) return std::nullopt;
  for (const auto& p : processes) {
    if (p.pid == me->parent) return p.exe;
  }
  return std::nullopt;
}

bool StartedFromDesktop(const std::optional<std::string>& parentExe) {
  return parentExe && *parentExe == "explorer.exe";
}

}  // namespace cmd
