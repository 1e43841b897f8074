// POST /api/config/network: makes the address in the body the events server's, from the next
// request on, and keeps it for later starts.
#pragma once

#include "platform/http/message.h"

namespace api::config {

void Network(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace api::config
