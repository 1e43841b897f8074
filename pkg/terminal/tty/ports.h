// The serial ports that become readers: every USB port, then the ports the configuration lists.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "platform/errors/result.h"
#include "platform/serial/enumerate.h"

namespace terminal::tty {

// The USB ports of the enumeration in its order, then the listed paths in theirs. A listed path
// that resolves (platform::serial::ResolvePortName: through symbolic links on Linux; \\.\COM7 and
// com7 are COM7 on Windows) to an enumerated USB port takes that port's place with its details
// under the listed name, so that a /dev/serial/by-id/... link gives a reader an identity that
// survives re-plugging; one that resolves to another enumerated port takes that port's details; any
// other has no USB details and the device's file name for display. A listed path that does not
// resolve, or resolves to a port listed before it, is left out with a warning entry. With missing,
// a path that does not resolve is warned about once until it resolves again (missing holds the
// paths warned about), so that repeated enumerations repeat no entry. Errors: those of
// platform::serial::ListPorts.
platform::errors::Result<std::vector<platform::serial::PortDetails>> ListReaderPorts(
    platform::serial::TtySource& source, const std::vector<std::string>& listed,
    std::set<std::string>* missing = nullptr);

}  // namespace terminal::tty
