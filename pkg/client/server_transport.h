// The [server] transport settings applied to the events-server requests.
#pragma once

#include "pkg/client/transport.h"

namespace client {

// client with the certificates of [server] and, when keep_alive is on, the process's one pool of
// kept connections, which the readers' loops and the heartbeat share. A pool that client already
// holds stays.
Client withServerSettings(const Client& client);

}  // namespace client
