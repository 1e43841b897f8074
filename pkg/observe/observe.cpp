#include "pkg/observe/observe.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "pkg/observe/metrics.h"
#include "pkg/observe/reported.h"
#include "pkg/observe/state.h"

namespace observe {

namespace detail {

State& state() {
  static State s;
  return s;
}

}  // namespace detail

namespace {

using detail::state;

}  // namespace

std::string_view Name(Decision d) {
  switch (d) {
    case Decision::Granted:
      return "granted";
    case Decision::Refused:
      return "refused";
    case Decision::Release:
      return "release";
    case Decision::Error:
      return "error";
  }
  return "error";
}

std::string_view Name(Request r) { return r == Request::Status ? "status" : "access"; }

void ReaderState(const std::string& port, const std::string& identity, std::string_view role,
                 bool open, const std::string& lastError) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto& r = s.readers[port];
  r.port = port;
  r.identity = identity;
  r.role = role;
  r.open = open;
  r.lastError = lastError;
}

void ReaderGone(const std::string& port) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (auto it = s.readers.find(port); it != s.readers.end()) s.readers.erase(it);
}

void CodeRead(std::string_view role) {
  metrics::CountCode(role);
  const auto now = std::chrono::system_clock::now();
  auto& s = state();
  std::lock_guard lk(s.mu);
  // Only the role is told; one open reader has each role.
  for (auto& [port, r] : s.readers) {
    if (r.open && !role.empty() && r.role == role) r.lastCode = now;
  }
}

void ScanDecided(std::string_view role, Decision d) { metrics::CountScan(role, d); }

void OfflineGrant(std::string_view role) { metrics::CountOffline(role); }

void ExchangeDone(Request r, const std::string& address, bool ok, std::chrono::nanoseconds latency,
                  const std::string& error) {
  metrics::CountExchange(r, ok, latency);
  const auto now = std::chrono::system_clock::now();
  auto& s = state();
  std::lock_guard lk(s.mu);
  auto& e = s.exchange;
  e.address = address;
  e.at = now;
  e.request = r;
  e.ok = ok;
  e.latency = latency;
  e.consecutiveFailures = ok ? 0 : e.consecutiveFailures + 1;
  e.error = ok ? std::string() : error;
}

void HeartbeatDone(bool ok, const std::string& error) {
  metrics::CountHeartbeat(ok);
  const auto now = std::chrono::system_clock::now();
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.heartbeat.at = now;
  s.heartbeat.ok = ok;
  s.heartbeat.error = ok ? std::string() : error;
}

void HeartbeatBegan(std::chrono::nanoseconds allowed) {
  const auto now = std::chrono::steady_clock::now();
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.heartbeat.began = now;
  s.heartbeat.allowed = allowed;
}

void OfflineCacheSize(std::size_t entries) { metrics::SetOfflineCacheSize(entries); }

std::string_view Name(Door d) {
  switch (d) {
    case Door::Closed:
      return "closed";
    case Door::Open:
      return "open";
    case Door::HeldOpen:
      return "held open";
    case Door::Forced:
      return "forced";
  }
  return "closed";
}

std::string_view Name(DoorEventKind k) {
  switch (k) {
    case DoorEventKind::HeldOpen:
      return "held_open";
    case DoorEventKind::Forced:
      return "forced";
    case DoorEventKind::Closed:
      return "closed";
    case DoorEventKind::RequestToExit:
      return "request_to_exit";
  }
  return "forced";
}

void DoorState(std::string_view side, Door d) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.doors.insert_or_assign(std::string(side), d);
}

void DoorEvent(std::string_view side, DoorEventKind kind) { metrics::CountDoorEvent(side, kind); }

Snapshot Take() {
  auto& s = state();
  Snapshot out;
  std::lock_guard lk(s.mu);
  out.readers.reserve(s.readers.size());
  for (const auto& [port, r] : s.readers) out.readers.push_back(r);
  out.exchange = s.exchange;
  out.heartbeat = s.heartbeat;
  out.doors.reserve(s.doors.size());
  for (const auto& [side, d] : s.doors) out.doors.push_back({side, d});
  return out;
}

}  // namespace observe
