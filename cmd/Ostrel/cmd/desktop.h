// A double click on the program in the desktop shell opens a console that closes as soon as the
// program ends: the operator would see nothing. Such a start is told apart by the parent process.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cmd {

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent = 0;
  std::string exe;  // executable file name, without its folder
};

// The executable name of self's parent in a list of the running processes; nothing when self or
// its parent (which may have ended) is not in it.
std::optional<std::string> ParentExe(const std::vector<ProcessEntry>& processes, uint32_t self);

// True when the parent is the desktop shell.
bool StartedFromDesktop(const std::optional<std::string>& parentExe);

// When started from the desktop shell (Windows only): tells the operator to use a console on
// standard error, waits so that the message can be read, and ends the process with status 1.
void GuardDesktopStart(std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace cmd
