#include "pkg/observe/metrics.h"

#include <array>
#include <memory>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "ostrel_version.h"
#include "pkg/observe/role.h"
#include "pkg/observe/state.h"
#include "platform/process/figures.h"

namespace observe {

namespace metrics {

namespace {

namespace prom = prometheus;

// The label of each role, by its index, and of anything else after them.
constexpr std::array<std::string_view, 3> kRoles = {RoleName(Role::Entry), RoleName(Role::Exit),
                                                    "none"};
constexpr std::array<Decision, 4> kDecisions = {Decision::Granted, Decision::Refused,
                                                Decision::Release, Decision::Error};
constexpr std::array<Request, 2> kRequests = {Request::Access, Request::Status};
// A door has the two sides only: no "none" as for readers.
constexpr std::array<Role, 2> kSides = {Role::Entry, Role::Exit};
constexpr std::array<DoorEventKind, 4> kDoorEvents = {DoorEventKind::HeldOpen,
                                                      DoorEventKind::Forced, DoorEventKind::Closed,
                                                      DoorEventKind::RequestToExit};

std::size_t roleIndex(std::string_view role) {
  const auto r = ParseRole(role);
  return r ? static_cast<std::size_t>(*r) : kRoles.size() - 1;
}

// From a loopback answer in a millisecond to the client's own time-outs.
const prom::Histogram::BucketBoundaries kLatencyBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

struct Families {
  std::shared_ptr<prom::Registry> registry = std::make_shared<prom::Registry>();
  std::array<std::array<prom::Counter*, kDecisions.size()>, kRoles.size()> scans{};
  std::array<prom::Counter*, kRoles.size()> codes{};
  std::array<prom::Counter*, kRoles.size()> offline{};
  std::array<std::array<prom::Counter*, 2>, kRequests.size()> exchanges{};  // [kind][ok]
  std::array<prom::Histogram*, kRequests.size()> latency{};
  std::array<prom::Counter*, 2> heartbeats{};  // [ok]
  // Seconds since the epoch; 0 until the first success.
  prom::Gauge* lastAccessOk = nullptr;
  prom::Gauge* lastHeartbeatOk = nullptr;
  prom::Gauge* offlineEntries = nullptr;
  std::array<std::array<prom::Counter*, kDoorEvents.size()>, kSides.size()> doorEvents{};

  Families() {
    auto& scanFamily = prom::BuildCounter()
                           .Name("ostrel_scans_total")
                           .Help("Codes decided, by reader role and decision.")
                           .Register(*registry);
    auto& codeFamily = prom::BuildCounter()
                           .Name("ostrel_codes_read_total")
                           .Help("Codes read, by reader role.")
                           .Register(*registry);
    auto& offlineFamily = prom::BuildCounter()
                              .Name("ostrel_offline_grants_total")
                              .Help("Codes granted from the offline cache, by reader role.")
                              .Register(*registry);
    for (std::size_t r = 0; r < kRoles.size(); ++r) {
      const std::string role(kRoles[r]);
      for (std::size_t d = 0; d < kDecisions.size(); ++d) {
        scans[r][d] =
            &scanFamily.Add({{"role", role}, {"decision", std::string(Name(kDecisions[d]))}});
      }
      codes[r] = &codeFamily.Add({{"role", role}});
      offline[r] = &offlineFamily.Add({{"role", role}});
    }
    auto& exchangeFamily = prom::BuildCounter()
                               .Name("ostrel_events_requests_total")
                               .Help("Requests to the events server, by kind and result.")
                               .Register(*registry);
    auto& latencyFamily =
        prom::BuildHistogram()
            .Name("ostrel_events_request_duration_seconds")
            .Help("Time from sending a request to the events server to its decoded answer.")
            .Register(*registry);
    for (std::size_t k = 0; k < kRequests.size(); ++k) {
      const std::string kind(Name(kRequests[k]));
      exchanges[k][0] = &exchangeFamily.Add({{"kind", kind}, {"result", "failed"}});
      exchanges[k][1] = &exchangeFamily.Add({{"kind", kind}, {"result", "ok"}});
      latency[k] = &latencyFamily.Add({{"kind", kind}}, kLatencyBuckets);
    }
    auto& heartbeatFamily = prom::BuildCounter()
                                .Name("ostrel_heartbeats_total")
                                .Help("Status heartbeats sent, by result.")
                                .Register(*registry);
    heartbeats[0] = &heartbeatFamily.Add({{"result", "failed"}});
    heartbeats[1] = &heartbeatFamily.Add({{"result", "ok"}});
    auto& doorFamily =
        prom::BuildCounter()
            .Name("ostrel_door_events_total")
            .Help(
                "Door supervision's events, by side and kind: held_open, forced, closed (the end "
                "of a held-open or forced opening), request_to_exit.")
            .Register(*registry);
    for (std::size_t side = 0; side < kSides.size(); ++side) {
      for (std::size_t k = 0; k < kDoorEvents.size(); ++k) {
        doorEvents[side][k] = &doorFamily.Add({{"side", std::string(RoleName(kSides[side]))},
                                               {"kind", std::string(Name(kDoorEvents[k]))}});
      }
    }

    lastAccessOk =
        &prom::BuildGauge()
             .Name("ostrel_access_last_success_timestamp_seconds")
             .Help(
                 "When an access request last got its answer from the events server, in seconds "
                 "since the Unix epoch; 0 before the first.")
             .Register(*registry)
             .Add({});
    lastHeartbeatOk =
        &prom::BuildGauge()
             .Name("ostrel_heartbeat_last_success_timestamp_seconds")
             .Help(
                 "When a status heartbeat last went well, in seconds since the Unix epoch; 0 "
                 "before the first.")
             .Register(*registry)
             .Add({});
    offlineEntries = &prom::BuildGauge()
                          .Name("ostrel_offline_cache_entries")
                          .Help("Grants held in the offline cache.")
                          .Register(*registry)
                          .Add({});
    prom::BuildGauge()
        .Name("ostrel_build_info")
        .Help("The program's version and edition; always 1.")
        .Register(*registry)
        .Add({{"version", OSTREL_VERSION}, {"edition", OSTREL_EDITION_NAME}})
        .Set(1);
  }
};

Families& families() {
  static Families f;
  return f;
}

// A family of one unlabelled series.
prom::MetricFamily single(std::string name, std::string help, prom::MetricType type,
                          double value) {
  prom::MetricFamily f{std::move(name), std::move(help), type, {}};
  prom::ClientMetric m;
  (type == prom::MetricType::Counter ? m.counter.value : m.gauge.value) = value;
  f.metric.push_back(std::move(m));
  return f;
}

prom::MetricFamily gauge(std::string name, std::string help, double value) {
  return single(std::move(name), std::move(help), prom::MetricType::Gauge, value);
}

prom::MetricFamily counter(std::string name, std::string help, double value) {
  return single(std::move(name), std::move(help), prom::MetricType::Counter, value);
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string_view RoleLabel(std::string_view role) { return kRoles[roleIndex(role)]; }

void CountScan(std::string_view role, Decision d) {
  const auto di = static_cast<std::size_t>(d);
  if (di >= kDecisions.size()) return;
  families().scans[roleIndex(role)][di]->Increment();
}

void CountCode(std::string_view role) { families().codes[roleIndex(role)]->Increment(); }

void CountOffline(std::string_view role) { families().offline[roleIndex(role)]->Increment(); }

void CountExchange(Request r, bool ok, std::chrono::nanoseconds latency) {
  auto& f = families();
  const std::size_t k = r == Request::Status ? 1 : 0;
  f.exchanges[k][ok ? 1 : 0]->Increment();
  f.latency[k]->Observe(std::chrono::duration<double>(latency).count());
  if (ok && r == Request::Access) f.lastAccessOk->Set(nowSeconds());
}

void CountHeartbeat(bool ok) {
  auto& f = families();
  f.heartbeats[ok ? 1 : 0]->Increment();
  if (ok) f.lastHeartbeatOk->Set(nowSeconds());
}

void SetOfflineCacheSize(std::size_t entries) {
  families().offlineEntries->Set(static_cast<double>(entries));
}

void CountDoorEvent(std::string_view side, DoorEventKind kind) {
  const auto r = ParseRole(side);
  const auto k = static_cast<std::size_t>(kind);
  if (!r || k >= kDoorEvents.size()) return;
  families().doorEvents[static_cast<std::size_t>(*r)][k]->Increment();
}

}  // namespace metrics

std::string MetricsText() {
  auto& f = metrics::families();
  // Collect copies each series under its own short lock; the text is made from the copies.
  std::vector<prometheus::MetricFamily> out = f.registry->Collect();

  std::array<double, metrics::kRoles.size()> open{};
  for (const auto& r : Take().readers) {
    if (r.open) open[metrics::roleIndex(r.role)] += 1;
  }
  prometheus::MetricFamily readers{
      "ostrel_readers_open", "Reader ports open, by role.", prometheus::MetricType::Gauge, {}};
  for (std::size_t i = 0; i < open.size(); ++i) {
    prometheus::ClientMetric m;
    m.label.push_back({"role", std::string(metrics::kRoles[i])});
    m.gauge.value = open[i];
    readers.metric.push_back(std::move(m));
  }
  out.push_back(std::move(readers));

  const platform::process::Figures p = platform::process::ReadFigures();
  if (p.cpuSeconds) {
    out.push_back(metrics::counter("process_cpu_seconds_total",
                                   "Total user and system CPU time spent in seconds.",
                                   *p.cpuSeconds));
  }
  if (p.residentBytes) {
    out.push_back(metrics::gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                                 *p.residentBytes));
  }
  if (p.virtualBytes) {
    out.push_back(metrics::gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                 *p.virtualBytes));
  }
  if (p.openFiles) {
    out.push_back(
        metrics::gauge("process_open_fds", "Number of open file descriptors.", *p.openFiles));
  }
  if (p.maxFiles) {
    out.push_back(
        metrics::gauge("process_max_fds", "Maximum number of open file descriptors.", *p.maxFiles));
  }
  if (p.startTime) {
    out.push_back(metrics::gauge("process_start_time_seconds",
                                 "Start time of the process since unix epoch in seconds.",
                                 *p.startTime));
  }
  return prometheus::TextSerializer().Serialize(out);
}

}  // namespace observe
