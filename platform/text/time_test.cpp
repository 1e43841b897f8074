/*
 * Checks time.h formatting against fixed instants. It covers RFC 3339 with fractions, offsets east
 * and west, day and year rollovers, negative times, and years outside four digits. It also covers
 * the nanosecond overload's flooring, dates local to an offset, and the HTTP date form. Expected
 * strings are literal, so any change in digit handling shows up as a mismatch.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/text/time.h"

namespace {

namespace text = platform::text;
using namespace std::chrono;

sys_seconds at(long long s) { return sys_seconds(seconds(s)); }

constexpr long long kExample = 1685702964;  // 2023-06-02T10:49:24Z, a Friday

TEST(RFC3339, ZonesFractionsAndYears) {
  struct Case {
    long long secs;
    long long nanos;
    int offset;
    // {} means nine digits with trim, so 123456700 ns prints .1234567. {3, false} always prints
    // three truncated digits, so 123999999 gives .123.
    text::Fraction fraction;
    std::string want;
  } cases[] = {
      {kExample, 0, 0, {}, "2023-06-02T10:49:24Z"},
      {kExample, 123456700, 7200, {}, "2023-06-02T12:49:24.1234567+02:00"},
      {kExample, 1, 0, {}, "2023-06-02T10:49:24.000000001Z"},
      {kExample, 999999999, 0, {}, "2023-06-02T10:49:24.999999999Z"},
      // Milliseconds as the log writes them: fixed, or trimmed; truncated, never rounded up.
      {kExample, 0, 0, {3, false}, "2023-06-02T10:49:24.000Z"},
      {kExample, 123999999, 0, {3, false}, "2023-06-02T10:49:24.123Z"},
      {kExample, 120000000, 0, {3, true}, "2023-06-02T10:49:24.12Z"},
      {kExample, 999999, 0, {3, true}, "2023-06-02T10:49:24Z"},
      // Offsets west, with minutes, across midnight and the year's end; seconds of an offset move
      // the clock but are not shown.
      {kExample, 0, -(3 * 3600 + 30 * 60), {}, "2023-06-02T07:19:24-03:30"},
      {1685750399, 0, 3600, {}, "2023-06-03T00:59:59+01:00"},
      {1704067199, 0, 60, {}, "2024-01-01T00:00:59+00:01"},
      {0, 0, 19 * 60 + 32, {}, "1970-01-01T00:19:32+00:19"},
      {0, 0, 23 * 3600 + 59 * 60, {}, "1970-01-01T23:59:00+23:59"},
      // Before 1970, leap days, the ends of four-digit years.
      {-1, 500000000, 0, {}, "1969-12-31T23:59:59.5Z"},
      {951782400, 0, 0, {}, "2000-02-29T00:00:00Z"},
      {-62167219200, 0, 0, {}, "0000-01-01T00:00:00Z"},
      {-62135596800, 0, 0, {}, "0001-01-01T00:00:00Z"},
      {253402300799, 5, 0, {}, "9999-12-31T23:59:59.000000005Z"},
      {253402300800, 0, 0, {}, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // The '>' prefix checks that AppendRFC3339 appends rather than replaces.
    std::string out = ">";
    text::AppendRFC3339(out, at(c.secs), nanoseconds(c.nanos), c.offset, c.fraction);
    EXPECT_EQ(out, ">" + c.want) << c.secs << " " << c.nanos << " " << c.offset;
  }
}

// Negative instants floor toward earlier seconds: -1 ns becomes second -1 plus 999999999 ns, which
// three digits show as .999.
TEST(RFC3339, NanosecondTimeIsFlooredToTheSecond) {
  struct Case {
    long long ns;
    std::string want;
  } cases[] = {
      {kExample * 1000000000 + 123456789, "2023-06-02T10:49:24.123Z"},
      {-1000000000LL + 5000000, "1969-12-31T23:59:59.005Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    text::AppendRFC3339(out, sys_time<nanoseconds>(nanoseconds(c.ns)), 0, {3, false});
    EXPECT_EQ(out, c.want) << c.ns;
  }
}

TEST(DateText, DaysAndLocalDays) {
  EXPECT_EQ(text::DateText(sys_days(2023y / June / 2)), "2023-06-02");
  EXPECT_EQ(text::DateText(sys_days(1y / January / 1)), "0001-01-01");
  struct Case {
    long long secs;
    int offset;
    std::string want;
  } cases[] = {
      {kExample, 0, "2023-06-02"},
      {kExample, 14 * 3600, "2023-06-03"},
      {kExample, -11 * 3600, "2023-06-01"},
      {-1, 0, "1969-12-31"},
      {0, -1, "1969-12-31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::DateText(text::LocalDay(at(c.secs), c.offset)), c.want)
        << c.secs << " " << c.offset;
  }
}

TEST(HTTPDate, IMFFixdate) {
  struct Case {
    long long secs;
    std::string want;
  } cases[] = {
      {kExample, "Fri, 02 Jun 2023 10:49:24 GMT"},   {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {951868799, "Tue, 29 Feb 2000 23:59:59 GMT"},
      {1704067200, "Mon, 01 Jan 2024 00:00:00 GMT"}, {1703980800, "Sun, 31 Dec 2023 00:00:00 GMT"},
  };
  // The rows include a leap day, a year end and the header's own example, each with a known
  // weekday.
  for (const auto& c : cases) EXPECT_EQ(text::HTTPDate(at(c.secs)), c.want) << c.secs;
}

}  // namespace
