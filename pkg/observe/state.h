// What the observation listener reads: a copy of the controller's reported state, the health
// decision drawn from it and the metrics text. Taking a copy holds the state's lock only while
// copying, so formatting an answer never holds up a reader's report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/observe/observe.h"

namespace observe {

using SystemTime = std::chrono::system_clock::time_point;

struct ReaderView {
  std::string port;
  std::string identity;
  std::string role;  // "entry", "exit" or empty
  bool open = false;
  std::optional<SystemTime> lastCode;
  std::string lastError;
};

struct ExchangeView {
  std::string address;
  std::optional<SystemTime> at;  // none before the first exchange
  Request request = Request::Access;
  bool ok = false;
  std::chrono::nanoseconds latency{};
  std::uint64_t consecutiveFailures = 0;
  std::string error;
};

struct HeartbeatView {
  std::optional<SystemTime> at;  // none before the first heartbeat has ended
  bool ok = false;
  std::string error;
  // When the last heartbeat began (none before the heartbeat task's first), and how long after it
  // the next one is due at the latest.
  std::optional<std::chrono::steady_clock::time_point> began;
  std::chrono::nanoseconds allowed{};
};

struct DoorView {
  std::string side;  // "entry" or "exit"
  Door state = Door::Closed;
};

struct Snapshot {
  std::vector<ReaderView> readers;  // by port name
  ExchangeView exchange;
  HeartbeatView heartbeat;
  std::vector<DoorView> doors;  // by side; none without door supervision
};

// A consistent copy of everything reported so far.
Snapshot Take();

// The metrics in the Prometheus text format (version 0.0.4): the counters and histogram as they
// stand, the open readers and the process's own figures taken now.
std::string MetricsText();

}  // namespace observe
