// The parent of this process, by name: how a program tells a start from the desktop shell or from
// the service control manager apart from one in a console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::windows {

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent = 0;
  std::string exe;  // executable file name, without its folder
};

// The executable name of self's parent in a list of the running processes; nothing when self or
// its parent (which may have ended) is not in it.
std::optional<std::string> ParentExe(const std::vector<ProcessEntry>& processes, uint32_t self);

// The executable name of this process's parent, from a snapshot of the running processes.
std::optional<std::string> ParentExe();

}  // namespace platform::windows
