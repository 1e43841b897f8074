/*
 * Builds the API's router from a table of named routes. Each handler is wrapped in the server's
 * request logger under its route name, and a route the router rejects is logged and left out.
 */
#include "api/handlers.h"

#include "api/config/network.h"
#include "api/status/ping.h"
#include "pkg/server/server.h"
#include "platform/log/log.h"

namespace api {

namespace {
namespace http = platform::http;
namespace log = platform::log;
}  // namespace

std::vector<http::Route> RouteTable() {
  return {
      {"Ping", "GET", "/api/status/ping", status::Ping},
      {"Network", "POST", "/api/config/network", config::Network},
  };
}

http::Router NewRouter() {
  http::Router r(true);
  for (auto& row : RouteTable()) {
    // A row without a handler is registered with a null handler and no logger.
    http::Handler h = row.handler ? server::Logger(std::move(row.handler), row.name) : nullptr;
    if (auto err = r.Handle(row.name, row.method, row.path, std::move(h))) {
      log::Error().Err(err).Msg("route left out");
    }
  }
  return r;
}

}  // namespace api
