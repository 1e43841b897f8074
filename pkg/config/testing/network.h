// Tests only (and benchmarks): the events server's address set directly, without touching any
// file or printing the announcement's line.
#pragma once

#include "pkg/config/network.h"

namespace config::testing {

// Makes address the current one, its scheme included.
void SetServerAddress(ServerAddress address);

}  // namespace config::testing
