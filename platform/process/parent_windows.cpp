#include "platform/process/parent.h"

#include "platform/windows/process.h"

namespace platform::process {

std::optional<std::string> ParentExe() { return windows::ParentExe(); }

}  // namespace platform::process
