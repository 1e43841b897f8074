#include "api/handlers.h"

#include "api/config/network.h"
#include "pkg/server/server.h"

namespace api {

void RegisterHandlers() { server::SetNetworkHandler(config::Network); }

}  // namespace api
