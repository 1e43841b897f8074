// The local API: its route table, the request log around every routed handler, and the server
// that the service program runs until its context is cancelled.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/server/router.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/server.h"

namespace server {

namespace context = platform::context;

// The route table, in the order routes are tried: "Ping" GET /api/status/ping, then "Network"
// POST /api/config/network.
std::vector<Route> RouteTable();

// api/config registers the handler of the "Network" route here. Until it has, the route is in
// the table without a handler and answers like an unknown path.
void SetNetworkHandler(http::Handler handler);

// The router built from the route table, each handler wrapped in Logger with its route's name.
Router NewRouter();

// Runs handler, then writes one info entry with "method", "uri" (the target as sent), "name" and
// "duration", whose message is the route name.
http::Handler Logger(http::Handler handler, std::string name);

struct Options {
  std::string host = "0.0.0.0";
  std::string port = "46846";
  http::Options http;  // the server's own defaults
  // Told the bound address once the listener is open (lets tests use port 0).
  std::function<void(const std::string& addr)> listening;
};

// Serves the API until ctx is cancelled (no error) or serving fails ("could not run servers: ...").
// It returns as soon as serving has ended: requests in progress are still answered on their own
// while the process keeps running, idle connections are closed.
platform::errors::Error Run(const context::Context& ctx, const Options& opts = {});

// The serving task of Run: listener, shutdown on ctx, serve. Always ends with an error:
// "http server: http: Server closed" after a shutdown, "fail to create http listener: ..." or
// "fail to start http server: ..." otherwise.
platform::errors::Error httpServe(const context::Context& ctx, const Options& opts = {});

}  // namespace server
