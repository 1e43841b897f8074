// The events server's address: read from [server] at start-up, replaced (and persisted in the
// custom configuration file) through the local API while the system runs. Beside it, the transport
// settings of [server] (scheme, certificates, kept-alive connections), read once at start-up.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"

namespace Quorix::model {
class Network;
}
namespace platform::toml {
class Fields;
}

namespace config {

struct ServerAddress {
  std::string Ip;
  std::uint32_t Port = 0;
  // "http" or "https"; fixed at start-up, kept when the address is replaced.
  std::string Scheme = "http";
};
void Describe(platform::toml::Fields& f, ServerAddress& a);
// "<scheme>://<ip>:<port>/api/v1/events": where the access requests and heartbeats go.
std::string EventsBase(const ServerAddress& address);

// [server] beside ip and port. File names are resolved: a relative ca_file or client_cert is
// inside the sslCert folder, a relative client_key inside the sslKey folder; empty means none
// (for CaFile: the system's bundle).
struct ServerSettings {
  std::string Scheme = "http";
  std::string CaFile;
  std::string ClientCert;
  std::string ClientKey;
  bool KeepAlive = false;
};

// Decodes and checks [server]'s transport keys of the merged configuration. Errors name the key:
// a scheme other than "http" or "https", a client_cert without client_key (or the reverse), a
// certificate or key file that cannot be read while scheme is "https", and on Windows any client
// certificate (Schannel takes no PEM pair).
platform::errors::Result<ServerSettings> decodeServerSettings();

// The settings in force (the defaults until getServer has read them).
ServerSettings GetServerSettings();

// A consistent copy of the current address (both fields taken under one lock).
ServerAddress GetServerAddress();

// Decodes [server] of the merged configuration into the address and the transport settings.
// Called once by NewContext; a bad transport setting fails the start, since falling back to the
// default could send codes in clear text or to an unverified server.
platform::errors::Error getServer();

// The store: writes address's ip and port into <folder>/app.toml, and nothing else (neither the
// current address nor standard output). The file is replaced whole and atomically (other tables
// kept, comments not). A file that does not parse is copied to
// "app.toml.broken-<UTC time YYYYMMDDTHHMMSSZ>" beside it (owner-only, with "-2", "-3"... when that
// name is taken) and replaced by one that holds just [server], with a warning logged. An empty
// folder (the folders not set up yet) is refused. Callers order concurrent calls themselves.
platform::errors::Error StoreServerAddress(const std::string& folder, const ServerAddress& address);

// The announcement: makes address the current one, with the scheme in force kept, then prints
// "<ip> <port>" on standard output.
void AnnounceServerAddress(ServerAddress address);

// Stores network's ip and port in <config folder>/app.toml, then announces them: the address
// changes only once the file is on disk. "network is nil" when network is null. Concurrent calls
// are applied one after the other.
platform::errors::Error SetServer(const Quorix::model::Network* network);

}  // namespace config
