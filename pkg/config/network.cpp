#include "pkg/config/network.h"

#include <mutex>

namespace config {
namespace errors = platform::errors;

namespace {
std::mutex gAddressMu;
ServerAddress gAddress;
}  // namespace

ServerAddress GetServerAddress() {
  std::lock_guard lk(gAddressMu);
  return gAddress;
}

// Filled in with the address setting: [server] decoding and the persisted replacement.
errors::Error getServer() { return {}; }

errors::Error SetServer(const Quorix::model::Network* network) {
  if (!network) return errors::New("network is nil");
  return errors::New("SetServer: not built yet");
}

void setServerAddressForTest(ServerAddress address) {
  std::lock_guard lk(gAddressMu);
  gAddress = std::move(address);
}

}  // namespace config
