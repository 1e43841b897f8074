// The health answer: whether the door can work now, and the state that tells why.
#pragma once

#include <chrono>
#include <string>

#include "pkg/observe/state.h"

namespace observe {

struct Health {
  bool ok = false;
  std::string reason;  // empty when ok
};

// Healthy when a reader with a role is open and the last exchange with the events server went
// well; otherwise the first thing missing is the reason.
Health Judge(const Snapshot& s);

struct HealthInfo {
  std::string version;
  std::chrono::nanoseconds uptime{};
  // Shown as the events server's address until an exchange names one.
  std::string configuredAddress;
};

// The answer's JSON: status, reason, version, uptime, readers, events server, last heartbeat.
std::string HealthJSON(const Snapshot& s, const Health& h, const HealthInfo& info);

}  // namespace observe
