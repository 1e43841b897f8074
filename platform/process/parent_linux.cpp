#include "platform/process/parent.h"

namespace platform::process {

std::optional<std::string> ParentExe() { return std::nullopt; }

}  // namespace platform::process
