#include "pkg/observe/listener.h"

#include <memory>
#include <thread>

#include "ostrel_version.h"
#include "pkg/config/config.h"
#include "pkg/config/network.h"
#include "pkg/observe/health.h"
#include "pkg/observe/settings.h"
#include "pkg/observe/state.h"
#include "platform/log/log.h"
#include "platform/process/started.h"
#include "platform/thread/name.h"

namespace observe {

namespace {

namespace http = platform::http;
namespace errors = platform::errors;
namespace context = platform::context;
namespace log = platform::log;

void noStore(http::ResponseWriter& w, std::string_view type) {
  w.Headers().Set("Content-Type", type);
  w.Headers().Set("Cache-Control", "no-store");
}

// A probe's answer: 200 "ok", or 503 and the reason, one line of text.
void probe(http::ResponseWriter& w, const Health& h) {
  noStore(w, "text/plain; charset=utf-8");
  w.WriteHeader(h.ok ? 200 : 503);
  w.Write((h.ok ? std::string("ok") : h.reason) + "\n");
}

}  // namespace

http::Router NewRouter(ListenerOptions opts) {
  http::Router router;
  auto shared = std::make_shared<const ListenerOptions>(std::move(opts));
  (void)router.Handle(
      "health", "GET", "/health", [shared](http::ResponseWriter& w, http::Request&) {
        const Snapshot s = Take();
        const Health h = Judge(s);
        HealthInfo info{shared->version, std::chrono::steady_clock::now() - shared->started,
                        shared->configuredAddress ? shared->configuredAddress() : std::string()};
        std::string body = HealthJSON(s, h, info);
        body += '\n';
        noStore(w, "application/json");
        w.WriteHeader(h.ok ? 200 : 503);
        w.Write(body);
      });
  (void)router.Handle("livez", "GET", "/livez", [](http::ResponseWriter& w, http::Request&) {
    probe(w, JudgeLive(Take(), std::chrono::steady_clock::now()));
  });
  (void)router.Handle("readyz", "GET", "/readyz",
                      [](http::ResponseWriter& w, http::Request&) { probe(w, Judge(Take())); });
  (void)router.Handle("metrics", "GET", "/metrics", [](http::ResponseWriter& w, http::Request&) {
    std::string body = MetricsText();
    noStore(w, "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    w.Write(body);
  });
  return router;
}

errors::Result<std::string> Serve(const context::Context& ctx, const std::string& address,
                                  ListenerOptions opts) {
  // No waiting for a taken port: the doors must not wait for their observer.
  auto listener = http::Listen(address);
  if (!listener) return errors::Fail(listener.error());
  const std::string bound = listener->Addr();
  auto router = std::make_shared<const http::Router>(NewRouter(opts));
  auto srv = std::make_shared<http::Server>(
      [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); }, opts.http);
  // Serve blocks until the shutdown; the connections themselves run on the server's thread.
  std::thread([srv, ctx, l = std::move(*listener), name = opts.http.threadName]() mutable {
    if (!name.empty()) platform::thread::SetName(name);
    auto stop = ctx.OnDone([srv] { srv->BeginShutdown(); });
    errors::Error err = srv->Serve(std::move(l));
    if (err && !errors::Is(err, http::ErrServerClosed)) {
      log::Error().Err(err).Msg("observation listener stopped");
    }
  }).detach();
  return bound;
}

void Start(const context::Context& ctx) {
  auto settings = LoadSettings(config::Settings());
  if (!settings) {
    log::Error().Err(settings.error()).Msg("observation listener off");
    return;
  }
  if (settings->Listen.empty()) return;
  ListenerOptions opts;
  opts.version = OSTREL_VERSION;
  // The uptime is the process's, not the listener's.
  opts.started = platform::process::Started();
  opts.configuredAddress = [] {
    const auto a = config::GetServerAddress();
    // In the form the exchanges report, so the field keeps its shape after the first one.
    return a.Ip.empty() ? std::string() : config::EventsBase(a);
  };
  auto addr = Serve(ctx, settings->Listen, std::move(opts));
  if (!addr) {
    log::Error()
        .Err(errors::Wrap("observe.listen " + settings->Listen, addr.error()))
        .Msg("observation listener off");
    return;
  }
  log::Info().Msgf("listen observe on %s", *addr);
}

}  // namespace observe
