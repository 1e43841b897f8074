/*
 * Takes the local zone's offset at t from the tm_gmtoff field that localtime_r fills, and returns
 * 0 when the conversion fails.
 */
#include <time.h>

#include "platform/text/time.h"

namespace platform::text {

int LocalOffset(std::chrono::sys_seconds t) {
  auto tt = static_cast<time_t>(t.time_since_epoch().count());
  struct tm tm {};
  if (::localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace platform::text
