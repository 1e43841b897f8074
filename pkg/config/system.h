// What the configuration needs of the system, one implementation per system.
#pragma once

#include <string>

#include "platform/errors/result.h"

namespace config {

// The folder of the running program, with the system's separators.
platform::errors::Result<std::string> executableDir();

}  // namespace config
