// The local API's server: the request log around every routed handler, and the server that the
// service program runs, with the router it is given, until its context is cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace server {

// Runs handler, then writes one info entry with "method", "uri" (the target as sent), "name" and
// "duration", whose message is the route name.
platform::http::Handler Logger(platform::http::Handler handler, std::string name);

struct Options {
  std::string host = "0.0.0.0";
  std::string port = "46846";
  // When not empty, every request must carry "Authorization: Bearer <token>"; others get 401
  // before routing.
  std::string token;
  platform::http::Options http;  // the server's own defaults, its thread named "api"
  // How long a port that is in use is tried again before giving up. The API's port lies in the
  // range the system picks outgoing ports from, so one of those (or its TIME_WAIT) can hold it
  // for a while at start-up.
  std::chrono::milliseconds bindWait{60'000};
  // Told the bound address once the listener is open (lets tests use port 0).
  std::function<void(const std::string& addr)> listening;
};

// Serves router until ctx is cancelled (no error) or serving fails ("could not run servers: ...").
// It returns as soon as serving has ended: requests in progress are still answered on their own
// while the process keeps running, idle connections are closed.
platform::errors::Error Run(const platform::context::Context& ctx, platform::http::Router router,
                            const Options& opts = {});

// The serving part of Run: listener, shutdown on ctx, serve. Always ends with an error:
// "http server: http: Server closed" after a shutdown, "fail to create http listener: ..." or
// "fail to start http server: ..." otherwise.
platform::errors::Error httpServe(const platform::context::Context& ctx,
                                  platform::http::Router router, const Options& opts = {});

}  // namespace server
