// Points in time as the events server receives them: RFC 3339 in the machine's local zone.
#pragma once

#include <chrono>
#include <string>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"

namespace model {

// A point in time with whole seconds and the fraction kept apart. system_clock's nanosecond count
// only spans the years 1677 to 2262; this spans any year, so that the encoder's year check is real.
struct Time {
  std::chrono::sys_seconds Seconds{};
  std::chrono::nanoseconds Nanos{0};  // fraction of the second, 0 to 999'999'999

  static Time FromSystem(std::chrono::system_clock::time_point tp);
  static Time Now();

  friend bool operator==(const Time&, const Time&) = default;
};

// The local year of a time is below 0 or above 9999: four digits cannot show it.
extern const platform::errors::Error ErrYearOutOfRange;
// The local zone is 24 hours or more away from UTC: two digits of hours cannot show it.
extern const platform::errors::Error ErrZoneOutOfRange;

// "2023-06-02T10:15:30.1234567+02:00" in the local zone (TZ): the fraction without trailing zeros
// and no point when it is zero, Z for a zero offset. Fails with ErrYearOutOfRange or
// ErrZoneOutOfRange (wrapped).
platform::errors::Result<std::string> FormatTime(const Time& t);

}  // namespace model
