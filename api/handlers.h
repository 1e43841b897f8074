// The local API's route table and the router the program serves it with.
#pragma once

#include <vector>

#include "platform/http/router.h"

namespace api {

// The routes in the order they are tried: "Ping" GET /api/status/ping, then "Network" POST
// /api/config/network.
std::vector<platform::http::Route> RouteTable();

// The router built from the route table, each handler wrapped in the request log with its
// route's name.
platform::http::Router NewRouter();

}  // namespace api
