// The observation listener: GET /health, /livez, /readyz and /metrics on an address of their own,
// apart from the local API (and out of its request log), served on a thread named "observe".
//
//   auto addr = observe::Serve(ctx, "127.0.0.1:9464");   // stops when ctx ends
//   if (!addr) log::Error().Err(addr.error()).Msg("observation listener off");
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace observe {

struct ListenerOptions {
  std::string version;
  // When the process began, for the uptime.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The events server's address as configured, shown until an exchange names one. Empty: none.
  std::function<std::string()> configuredAddress;
  // Scrapers beyond this many connections wait for a place (one thread serves them all anyway),
  // so that a crowd of them cannot take the descriptors the doors need.
  platform::http::Options http = [] {
    platform::http::Options o;
    o.maxConnections = 128;
    o.maxBodyBytes = 0;
    o.threadName = "observe";
    return o;
  }();
};

// The routes: GET /health (200 or 503, JSON), GET /livez and /readyz (200 "ok" or 503 and the
// reason, text), GET /metrics (Prometheus text); 404 and 405 else.
platform::http::Router NewRouter(ListenerOptions opts);

// Opens address ("host:port") at once and serves the routes until ctx ends. Gives the bound
// address; an address that cannot be opened (a port taken, say) is an error, returned without
// waiting, and then nothing is served.
platform::errors::Result<std::string> Serve(const platform::context::Context& ctx,
                                            const std::string& address, ListenerOptions opts = {});

// The listener the configuration asks for, started for the life of ctx: off when [observe] listen
// is empty; an error entry that names the key when it is wrong or cannot be opened, and then off.
// Never holds up the caller.
void Start(const platform::context::Context& ctx);

}  // namespace observe
