#include "cmd/Ostrel/cmd/desktop.h"

namespace cmd {

// A desktop here starts programs with a terminal of their own or not at all.
void GuardDesktopStart(std::chrono::milliseconds) {}

}  // namespace cmd
