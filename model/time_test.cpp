/*
 * Tests FormatTime and Time::FromSystem with tables of cases. Each FormatTime case sets its own
 * zone from a POSIX TZ text through ScopedZone, which restores the previous zone when the loop
 * iteration ends, so the cases do not affect one another. The cases cover trimmed fractions,
 * negative and odd offsets, daylight saving, both ends of the four-digit years, fractions carried
 * into the seconds, and inputs that fail with either sentinel error.
 */
#include "model/time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "model/testing/zone.h"

namespace model {

namespace errors = platform::errors;

namespace {

using namespace std::chrono_literals;
using testing::kExampleSeconds;
using testing::kPlusTwo;
using testing::ScopedZone;

Time at(long long seconds, long long nanos = 0) {
  return Time{std::chrono::sys_seconds(std::chrono::seconds(seconds)),
              std::chrono::nanoseconds(nanos)};
}

TEST(FormatTime, LocalRfc3339WithTrimmedFraction) {
  // In POSIX TZ texts the sign is reversed, so -2 means two hours east and 5:30 means five and a
  // half hours west.
  struct Case {
    const char* zone;
    Time t;
    const char* want;
  } cases[] = {
      {kPlusTwo, at(kExampleSeconds, 123456700), "2023-06-02T10:15:30.1234567+02:00"},
      {kPlusTwo, at(kExampleSeconds, 500000000), "2023-06-02T10:15:30.5+02:00"},
      {kPlusTwo, at(kExampleSeconds), "2023-06-02T10:15:30+02:00"},
      {kPlusTwo, at(kExampleSeconds, 999999999), "2023-06-02T10:15:30.999999999+02:00"},
      {"UTC0", at(kExampleSeconds, 1), "2023-06-02T08:15:30.000000001Z"},
      {"<-0530>5:30", at(kExampleSeconds), "2023-06-02T02:45:30-05:30"},
      // Seconds of an offset (local mean times) have no place in the form and are dropped.
      {"<+001932>-0:19:32", at(0), "1970-01-01T00:19:32+00:19"},
      // A zone with daylight saving takes the offset in force at that moment.
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(kExampleSeconds), "2023-06-02T10:15:30+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", at(1673000000), "2023-01-06T11:13:20+01:00"},
      {"UTC0", at(-62167219200), "0000-01-01T00:00:00Z"},
      {"UTC0", at(253402300799, 5), "9999-12-31T23:59:59.000000005Z"},
      {"UTC0", at(-1, 500000000), "1969-12-31T23:59:59.5Z"},
      // A fraction beyond a second is carried into the seconds.
      {"UTC0", at(0, 1500000000), "1970-01-01T00:00:01.5Z"},
      {"UTC0", at(0, -1), "1969-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    // Each iteration gets a fresh zone; the destructor restores TZ and calls tzset again before
    // the next case.
    ScopedZone zone(c.zone);
    auto got = FormatTime(c.t);
    ASSERT_TRUE(got.has_value()) << c.want << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FormatTime, YearOrZoneThatDoesNotFit) {
  // at(kMax) passes the additions in UTC but fails the range check, while at(kMax, 1500000000)
  // already fails when the fraction is carried into the seconds.
  constexpr long long kMax = std::numeric_limits<long long>::max();
  struct Case {
    const char* zone;
    Time t;
    const errors::Error* want;
  } cases[] = {
      {"UTC0", at(253402300800), &ErrYearOutOfRange},
      {"UTC0", at(-62167219201), &ErrYearOutOfRange},
      // In UTC still 9999, but local time is already in the year 10000.
      {kPlusTwo, at(253402300799 - 3600), &ErrYearOutOfRange},
      {"UTC0", at(kMax), &ErrYearOutOfRange},
      {"UTC0", at(kMax, 1500000000), &ErrYearOutOfRange},
      {"<+2430>-24:30", at(kExampleSeconds), &ErrZoneOutOfRange},
      {"<-24>24", at(kExampleSeconds), &ErrZoneOutOfRange},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    auto got = FormatTime(c.t);
    ASSERT_FALSE(got.has_value()) << c.zone << " " << c.t.Seconds.time_since_epoch().count()
                                  << " gave " << *got;
    // errors::Is matches through the wrapping, while the text check below pins the exact prefix
    // added by FormatTime.
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Text();
    EXPECT_EQ(got.error().Text(), "cannot write time: " + c.want->Text());
  }
  // This is the largest offset that still fits: 23:59 east is 1439 minutes, so the epoch shows as
  // 23:59 on the same day.
  ScopedZone zone("<+2359>-23:59");
  EXPECT_EQ(FormatTime(at(0)).value(), "1970-01-01T23:59:00+23:59");
}

TEST(TimeFromSystem, SplitsSecondsAndFraction) {
  using std::chrono::system_clock;
  struct Case {
    std::chrono::nanoseconds sinceEpoch;
    long long seconds, nanos;
  } cases[] = {
      {1685693730123456700ns, 1685693730, 123456700},
      {0ns, 0, 0},
      {-1500ms, -2, 500000000},
      {-1ns, -1, 999999999},
  };
  for (const auto& c : cases) {
    // Negative readings floor toward the earlier second: -1500 ms becomes -2 s plus 500000000 ns,
    // and -1 ns becomes -1 s plus 999999999 ns.
    Time t = Time::FromSystem(system_clock::time_point(c.sinceEpoch));
    EXPECT_EQ(t.Seconds.time_since_epoch().count(), c.seconds) << c.sinceEpoch.count();
    EXPECT_EQ(t.Nanos.count(), c.nanos) << c.sinceEpoch.count();
  }
}

}  // namespace
}  // namespace model
