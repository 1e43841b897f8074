#include "pkg/observe/testing/state.h"

#include <mutex>

#include "pkg/observe/reported.h"

namespace observe::testing {

void ResetState() {
  auto& s = detail::state();
  std::lock_guard lk(s.mu);
  s.readers.clear();
  s.exchange = {};
  s.heartbeat = {};
  s.doors.clear();
}

}  // namespace observe::testing
