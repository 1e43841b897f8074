#pragma once

#include <string>
#include <vector>

#include "platform/errors/result.h"

namespace platform::service {

// Runs argv[0] (looked up in PATH) with its arguments and returns what it wrote on standard output.
// A failure names the command and carries its exit status and what it wrote on standard error.
errors::Result<std::string> runCommand(const std::vector<std::string>& argv);

}  // namespace platform::service
