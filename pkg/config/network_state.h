// The events server's address and transport settings in force, kept by network.cpp. Not for
// callers: they read them through network.h; the test hooks (pkg/config/testing/network.h) set
// them directly.
#pragma once

#include <mutex>

#include "pkg/config/network.h"

namespace config::detail {

// Both are taken and set under gAddressMu.
extern std::mutex gAddressMu;
extern ServerAddress gAddress;
extern ServerSettings gSettings;

}  // namespace config::detail
