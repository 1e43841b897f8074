// A double click on the program in the desktop shell opens a console that closes as soon as the
// program ends: the operator would see nothing. Such a start is told apart by the parent process.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace cmd {

// True when the parent is the desktop shell.
bool StartedFromDesktop(const std::optional<std::string>& parentExe);

// When started from the desktop shell (Windows only): tells the operator to use a console on
// standard error, waits so that the message can be read, and ends the process with status 1.
void GuardDesktopStart(std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace cmd
