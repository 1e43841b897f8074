// When the program was loaded, for every uptime the program reports (heartbeat details, health).
#pragma once

#include <chrono>

namespace platform::process {

std::chrono::steady_clock::time_point Started();

}  // namespace platform::process
