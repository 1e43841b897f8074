#include "cmd/Ostrel/cmd/desktop.h"

namespace cmd {

bool StartedFromDesktop(const std::optional<std::string>& parentExe) {
  return parentExe && *parentExe == "explorer.exe";
}

}  // namespace cmd
