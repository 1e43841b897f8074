// The metric families behind observe.h's calls. Each call finds its series without a lock (the
// series are made once, for every label value there is) and moves it atomically.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "pkg/observe/observe.h"

namespace observe::metrics {

void CountScan(std::string_view role, Decision d);
void CountCode(std::string_view role);
void CountOffline(std::string_view role);
// A successful access request or heartbeat also marks the time of the last success.
void CountExchange(Request r, bool ok, std::chrono::nanoseconds latency);
void CountHeartbeat(bool ok);
void SetOfflineCacheSize(std::size_t entries);
// A side other than "entry" or "exit" is not counted.
void CountDoorEvent(std::string_view side, DoorEventKind kind);

// The role label for a reader's role: "entry", "exit", or "none" for anything else.
std::string_view RoleLabel(std::string_view role);

}  // namespace observe::metrics
