// GET /api/status/ping: tells a client that the controller is alive.
#pragma once

#include "platform/http/message.h"

namespace api::status {

void Ping(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace api::status
