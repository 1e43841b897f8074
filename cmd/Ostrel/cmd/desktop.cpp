#include "cmd/Ostrel/cmd/desktop.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/process/parent.h"

namespace cmd {

bool StartedFromDesktop(const std::optional<std::string>& parentExe) {
  return parentExe && *parentExe == "explorer.exe";
}

// Only Windows names a parent: a desktop elsewhere starts programs with a terminal of their own
// or not at all.
void GuardDesktopStart(std::chrono::milliseconds wait) {
  if (!StartedFromDesktop(platform::process::ParentExe())) return;
  std::fputs("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n",
             stderr);
  std::fflush(stderr);
  std::this_thread::sleep_for(wait);
  std::exit(1);
}

}  // namespace cmd
