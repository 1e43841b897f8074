#include "pkg/client/server_transport.h"

#include <memory>

#include "pkg/config/network.h"

namespace client {

Client withServerSettings(const Client& client) {
  // Kept connections are dropped by the pool itself when the address changes.
  static const auto shared = std::make_shared<Connections>();
  const config::ServerSettings s = config::GetServerSettings();
  Client out = client;
  out.caFile = s.CaFile;
  out.clientCert = s.ClientCert;
  out.clientKey = s.ClientKey;
  if (s.KeepAlive && !out.connections) out.connections = shared;
  return out;
}

}  // namespace client
