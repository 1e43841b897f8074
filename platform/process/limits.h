// Limits of the process's resources.
#pragma once

#include <cstddef>

#include "platform/errors/result.h"

namespace platform::process {

// Raises the soft limit of open descriptors to the hard one, which services are often started
// with far below (systemd: 1024 soft, 524288 hard), and returns the limit now in force. Windows
// has no such limit: there it only returns the number of handles a process may hold.
errors::Result<std::size_t> RaiseOpenFileLimit();

}  // namespace platform::process
