#include "pkg/observe/health.h"

#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "platform/json/writer.h"

namespace observe {

namespace {

namespace json = platform::json;

// RFC 3339 in UTC with milliseconds.
std::string formatTime(SystemTime t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  const std::tm tm = fmt::gmtime(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

void timeOrNull(json::Writer& w, const std::optional<SystemTime>& t) {
  if (t) {
    w.String(formatTime(*t));
  } else {
    w.Null();
  }
}

void seconds(json::Writer& w, std::chrono::nanoseconds d) {
  // Finite by construction: a duration's count.
  (void)w.Double(std::chrono::duration<double>(d).count());
}

}  // namespace

Health Judge(const Snapshot& s) {
  if (s.readers.empty()) return {false, "no reader attached"};
  bool roleOpen = false;
  for (const auto& r : s.readers) roleOpen = roleOpen || (r.open && !r.role.empty());
  if (!roleOpen) return {false, "no reader with a role is open"};
  const auto& e = s.exchange;
  if (!e.at) return {false, "no exchange with the events server yet"};
  if (!e.ok) {
    std::string reason = "the last exchange with the events server failed";
    if (!e.error.empty()) reason += ": " + e.error;
    return {false, reason};
  }
  return {true, ""};
}

Health JudgeLive(const Snapshot& s, std::chrono::steady_clock::time_point now) {
  const auto& b = s.heartbeat;
  if (!b.began || now - *b.began <= b.allowed) return {true, ""};
  using Seconds = std::chrono::duration<double>;
  return {false, fmt::format("the heartbeat task is stalled: its last beat began {:.1f}s ago, "
                             "{:.1f}s allowed",
                             Seconds(now - *b.began).count(), Seconds(b.allowed).count())};
}

std::string HealthJSON(const Snapshot& s, const Health& h, const HealthInfo& info) {
  json::Writer w;
  w.BeginObject();
  w.Key("status");
  w.String(h.ok ? "ok" : "unavailable");
  w.Key("reason");
  w.String(h.reason);
  w.Key("version");
  w.String(info.version);
  w.Key("uptime_seconds");
  seconds(w, info.uptime);

  w.Key("readers");
  w.BeginArray();
  for (const auto& r : s.readers) {
    w.BeginObject();
    w.Key("port");
    w.String(r.port);
    w.Key("identity");
    w.String(r.identity);
    w.Key("role");
    w.String(r.role);
    w.Key("open");
    w.Bool(r.open);
    w.Key("last_code");
    timeOrNull(w, r.lastCode);
    w.Key("last_error");
    w.String(r.lastError);
    w.EndObject();
  }
  w.EndArray();

  const auto& e = s.exchange;
  w.Key("events_server");
  w.BeginObject();
  w.Key("address");
  w.String(e.address.empty() ? info.configuredAddress : e.address);
  w.Key("last_exchange");
  timeOrNull(w, e.at);
  w.Key("request");
  if (e.at) {
    w.String(Name(e.request));
  } else {
    w.Null();
  }
  w.Key("ok");
  if (e.at) {
    w.Bool(e.ok);
  } else {
    w.Null();
  }
  w.Key("latency_seconds");
  if (e.at) {
    seconds(w, e.latency);
  } else {
    w.Null();
  }
  w.Key("consecutive_failures");
  w.Uint(e.consecutiveFailures);
  w.Key("last_error");
  w.String(e.error);
  w.EndObject();

  const auto& b = s.heartbeat;
  w.Key("heartbeat");
  w.BeginObject();
  w.Key("time");
  timeOrNull(w, b.at);
  w.Key("ok");
  if (b.at) {
    w.Bool(b.ok);
  } else {
    w.Null();
  }
  w.Key("error");
  w.String(b.error);
  w.EndObject();

  // Only with door supervision: an answer without it stays as it always was.
  if (!s.doors.empty()) {
    w.Key("doors");
    w.BeginObject();
    for (const auto& d : s.doors) {
      w.Key(d.side);
      w.String(Name(d.state));
    }
    w.EndObject();
  }

  w.EndObject();
  return w.Take();
}

}  // namespace observe
