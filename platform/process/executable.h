// Where the running program is.
#pragma once

#include <string>

#include "platform/errors/result.h"

namespace platform::process {

// The folder of the running program's executable, with the system's separators ("/usr/bin",
// "C:\Program Files\Ostrel"; a drive's root keeps its separator, "C:\").
errors::Result<std::string> ExecutableDir();

}  // namespace platform::process
