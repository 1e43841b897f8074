// Thread names, so that top -H and a debugger show which task a thread runs.
#pragma once

#include <string_view>

namespace platform::thread {

// Names the calling thread. The system keeps at most 15 bytes; longer names are cut.
void SetName(std::string_view name);

}  // namespace platform::thread
