#include <time.h>

#include "platform/text/time.h"

namespace platform::text {

// The run-time's struct tm has no offset field: the local fields read back as if they were UTC
// differ from the instant by the offset.
int LocalOffset(std::chrono::sys_seconds t) {
  auto tt = static_cast<time_t>(t.time_since_epoch().count());
  struct tm tm {};
  if (::localtime_s(&tm, &tt) != 0) return 0;
  time_t asUTC = ::_mkgmtime(&tm);
  if (asUTC == static_cast<time_t>(-1)) return 0;
  return static_cast<int>(asUTC - tt);
}

}  // namespace platform::text
