#include "platform/process/started.h"

namespace platform::process {

namespace {

// Initialised as the program is loaded, before main and before any task asks.
const std::chrono::steady_clock::time_point gStarted = std::chrono::steady_clock::now();

}  // namespace

std::chrono::steady_clock::time_point Started() { return gStarted; }

}  // namespace platform::process
