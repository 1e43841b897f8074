#include "pkg/config/testing/network.h"

#include <mutex>
#include <utility>

#include "pkg/config/network_state.h"

namespace config::testing {

void SetServerAddress(ServerAddress address) {
  std::lock_guard lk(detail::gAddressMu);
  detail::gAddress = std::move(address);
}

}  // namespace config::testing
