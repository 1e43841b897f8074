// Thread names, so that top -H, a debugger and a crash dump show which task a thread runs.
#pragma once

#include <string>
#include <string_view>

namespace platform::thread {

// Names the calling thread. Linux keeps at most 15 bytes; names are cut there on every system, so
// a task carries the same name everywhere.
void SetName(std::string_view name);

// The name the system holds for the calling thread (empty when it has none).
std::string Name();

}  // namespace platform::thread
