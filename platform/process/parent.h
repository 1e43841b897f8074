// The process that started this one, by name: how a program started from the desktop shell is
// told apart from one started in a console.
#pragma once

#include <optional>
#include <string>

namespace platform::process {

// The executable file name (without its folder) of this process's parent. Windows only: a Linux
// desktop starts programs with a terminal of their own or not at all, so there is nothing to
// tell apart and nothing is looked up.
std::optional<std::string> ParentExe();

}  // namespace platform::process
