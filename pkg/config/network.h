// The events server's address: read from [server] at start-up, replaced (and persisted in the
// custom configuration file) through the local API while the system runs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errors/errors.h"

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
};
void Describe(platform::toml::Fields& f, ServerAddress& a);

// A consistent copy of the current address (both fields taken under one lock).
ServerAddress GetServerAddress();

// Decodes [server] of the merged configuration into the address. Called once by NewContext.
platform::errors::Error getServer();

// Stores network's ip and port in <config folder>/app.toml and makes them the current address,
// then prints "<ip> <port>" on standard output. The file is replaced whole and atomically (other
// tables kept, comments not); the address changes only once the file is on disk. A file that does
// not parse is copied to "app.toml.broken-<UTC time YYYYMMDDTHHMMSSZ>" beside it (owner-only, with
// "-2", "-3"... when that name is taken) and replaced by one that holds just [server], with a
// warning logged. "network is nil" when network is null. Concurrent calls are applied one after
// the other.
platform::errors::Error SetServer(const Quorix::model::Network* network);

// Tests only: makes address the current one without touching any file.
void setServerAddressForTest(ServerAddress address);

}  // namespace config
