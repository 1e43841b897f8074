#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/Ostrel/cmd/desktop.h"
#include "platform/windows/process.h"

namespace cmd {

void GuardDesktopStart(std::chrono::milliseconds wait) {
  if (!StartedFromDesktop(platform::windows::ParentExe())) return;
  std::fputs("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n",
             stderr);
  std::fflush(stderr);
  std::this_thread::sleep_for(wait);
  std::exit(1);
}

}  // namespace cmd
