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
// well; otherwise the first thing missing is the reason. This is also readiness (/readyz): a door
// that cannot reach its events server is not ready, but restarting it would mend nothing.
Health Judge(const Snapshot& s);

// Liveness (/livez): the process serves and its heartbeat task keeps its pace, that is its last
// beat began no longer ago than the beat's allowance. Before the heartbeat task's first beat there
// is nothing to fall behind, and the process counts as live. Outages of the events server or of a
// reader never make it fail: they are mended by waiting, not by a restart.
Health JudgeLive(const Snapshot& s, std::chrono::steady_clock::time_point now);

struct HealthInfo {
  std::string version;
  std::chrono::nanoseconds uptime{};
  // Shown as the events server's address until an exchange names one.
  std::string configuredAddress;
};

// The answer's JSON: status, reason, version, uptime, readers, events server, last heartbeat and,
// with door supervision, the doors.
std::string HealthJSON(const Snapshot& s, const Health& h, const HealthInfo& info);

}  // namespace observe
