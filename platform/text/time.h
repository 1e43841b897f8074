// Points in time as text: RFC 3339 (log lines, records, the events server), plain dates (file
// names, the day test) and the HTTP Date header. Written digit by digit: the log writes one per
// line.
#pragma once

#include <chrono>
#include <string>

namespace platform::text {

// How a fraction of a second is shown: `digits` digits (1 to 9, truncated, not rounded); with trim,
// trailing zeros are dropped and so is the point of a zero fraction.
struct Fraction {
  int digits = 9;
  bool trim = true;
};

// Appends 2006-01-02T15:04:05.999999999-07:00 for t shown offsetSeconds east of UTC; Z for a zero
// offset. Seconds of the offset are not shown (RFC 3339 has no room for them), the shifted clock
// time keeps them. frac is the fraction of the second, 0 to 999'999'999 ns. Years outside 0 to
// 9999 are written as they are, not cut to four digits.
void AppendRFC3339(std::string& out, std::chrono::sys_seconds t, std::chrono::nanoseconds frac,
                   int offsetSeconds, Fraction fraction = {});

// The same for a time with its fraction (floored to the second before the fraction is taken).
void AppendRFC3339(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t,
                   int offsetSeconds, Fraction fraction = {});

// 2006-01-02.
std::string DateText(std::chrono::sys_days day);

// The date of t in the zone offsetSeconds east of UTC.
std::chrono::sys_days LocalDay(std::chrono::sys_seconds t, int offsetSeconds);

// Seconds east of UTC of the system's local zone at t (TZ rules, daylight saving included).
int LocalOffset(std::chrono::sys_seconds t);

// RFC 7231 IMF-fixdate, Sun, 06 Nov 1994 08:49:37 GMT, the same in every locale.
std::string HTTPDate(std::chrono::sys_seconds t);

}  // namespace platform::text
