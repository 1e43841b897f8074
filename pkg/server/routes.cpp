#include <mutex>

#include "api/status/ping.h"
#include "pkg/server/server.h"
#include "platform/log/log.h"

namespace server {

namespace {

namespace log = platform::log;

std::mutex networkMu;
http::Handler networkHandler;

http::Handler registeredNetwork() {
  std::lock_guard lk(networkMu);
  return networkHandler;
}

}  // namespace

void SetNetworkHandler(http::Handler handler) {
  std::lock_guard lk(networkMu);
  networkHandler = std::move(handler);
}

std::vector<Route> RouteTable() {
  return {
      {"Ping", "GET", "/api/status/ping", api::status::Ping},
      {"Network", "POST", "/api/config/network", registeredNetwork()},
  };
}

Router NewRouter() {
  Router r(true);
  for (auto& row : RouteTable()) {
    http::Handler h = row.handler ? Logger(std::move(row.handler), row.name) : http::Handler();
    if (auto err = r.Handle(row.name, row.method, row.path, std::move(h))) {
      log::Error().Err(err).Msg("route left out");
    }
  }
  return r;
}

}  // namespace server
