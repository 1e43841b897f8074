/*
 * Turns a model Time into the RFC 3339 text of the local zone, failing with wrapped sentinel
 * errors when the local year or the zone offset cannot be shown. FormatTime first folds any
 * fraction outside [0, 1 s) into the seconds. It then looks up the local offset for that second,
 * checks the local date against the years 0000 to 9999 and the offset against 24 hours, and only
 * then appends the text. FromSystem splits a clock reading with floor, so the fraction it returns
 * is never negative.
 */
#include "model/time.h"

#include <time.h>

#include <cstdlib>

#include "platform/text/time.h"

namespace model {

namespace errors = platform::errors;

const errors::Error ErrYearOutOfRange = errors::New("year outside of range [0,9999]");
const errors::Error ErrZoneOutOfRange = errors::New("timezone hour outside of range [0,23]");

namespace {
constexpr long long kNanosPerSecond = 1'000'000'000;
}

// floor rounds toward the earlier second: -1 ns gives Seconds -1 and Nanos 999999999.
Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  return Time{std::chrono::sys_seconds(secs), ns - secs};
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

errors::Result<std::string> FormatTime(const Time& t) {
  // A fraction outside [0, 1 s) is carried into the seconds rather than printed as garbage.
  long long nanos = t.Nanos.count();
  long long secs = t.Seconds.time_since_epoch().count();
  // For example, 1500000000 ns gives carry 1 and a fraction of 500000000. -1 ns gives carry 0 and
  // -1, which the step below turns into carry -1 and 999999999.
  long long carry = nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --carry;
  }
  // at(kMax, 1500000000) overflows here and is reported as a year error.
  if (__builtin_add_overflow(secs, carry, &secs)) {
    return errors::Fail(errors::Wrap("cannot write time", ErrYearOutOfRange));
  }

  // The offset is taken at the normalized second, so a zone with daylight saving gives the offset
  // in force at that moment.
  long long offset =
      platform::text::LocalOffset(std::chrono::sys_seconds(std::chrono::seconds(secs)));
  long long local = 0;
  // The local date must have a four-digit year: 0000-01-01 up to 9999-12-31.
  constexpr long long kYear0 = -62167219200, kYear10000 = 253402300800;
  // Example at +02:00: 253402300799 - 3600 is still in 9999 in UTC, but its local value is
  // 253402304399, at or past kYear10000, so it fails.
  if (__builtin_add_overflow(secs, offset, &local) || local < kYear0 || local >= kYear10000) {
    return errors::Fail(errors::Wrap("cannot write time", ErrYearOutOfRange));
  }
  long offsetMinutes = std::labs(offset) / 60;
  // Only whole hours count here. +23:59 is 1439 minutes, or 23 hours, and passes; +24:30 is 1470
  // minutes, or 24 hours, and fails.
  if (offsetMinutes / 60 >= 24) {
    return errors::Fail(errors::Wrap("cannot write time", ErrZoneOutOfRange));
  }

  std::string out;
  platform::text::AppendRFC3339(out, std::chrono::sys_seconds(std::chrono::seconds(secs)),
                                std::chrono::nanoseconds(nanos), static_cast<int>(offset));
  return out;
}

}  // namespace model
