/*
 * Converts between Timestamp records and chrono time points. CheckValid is the single range check,
 * used by Valid and AsTime, while FromTime and Now build records from a clock value without
 * checking it.
 */
#include <string>

#include "Quorix/model/records.h"
#include "platform/text/time.h"

namespace records {

namespace errors = platform::errors;

namespace {

constexpr std::int32_t kNanosPerSecond = 1'000'000'000;

}  // namespace

CalendarTime CalendarTime::FromSystem(std::chrono::system_clock::time_point tp) {
  // Floor, not a cast toward zero, keeps nanos in [0, 1e9) before the epoch: a point 1.5 s before
  // it gives seconds -2 and nanos 500,000,000.
  auto whole = std::chrono::floor<std::chrono::seconds>(tp);
  return {whole, std::chrono::duration_cast<std::chrono::nanoseconds>(tp - whole)};
}

std::chrono::year_month_day CalendarTime::Date() const {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(seconds));
}

std::string CalendarTime::Text() const {
  std::string text;
  platform::text::AppendRFC3339(text, seconds, nanos, 0);
  return text;
}

errors::Error CheckValid(const Timestamp* ts) {
  if (ts == nullptr) return errors::New("timestamp is absent");
  if (ts->seconds() < kMinTimestampSeconds) {
    return errors::Newf("timestamp seconds %d before 0001-01-01", ts->seconds());
  }
  // The lower bound is inclusive and this one exclusive, so a valid record lies within years 1 to
  // 9999.
  if (ts->seconds() >= kEndTimestampSeconds) {
    return errors::Newf("timestamp seconds %d after 9999-12-31", ts->seconds());
  }
  if (ts->nanos() < 0 || ts->nanos() >= kNanosPerSecond) {
    return errors::Newf("timestamp nanos %d out of range", ts->nanos());
  }
  return {};
}

// An empty Error tests false, so a record is valid exactly when CheckValid reports nothing.
bool Valid(const Timestamp* ts) { return !CheckValid(ts); }

errors::Result<CalendarTime> AsTime(const Timestamp* ts) {
  if (auto err = CheckValid(ts)) return errors::Fail(err);
  return CalendarTime{std::chrono::sys_seconds(std::chrono::seconds(ts->seconds())),
                      std::chrono::nanoseconds(ts->nanos())};
}

Timestamp FromTime(std::chrono::system_clock::time_point tp) {
  CalendarTime t = CalendarTime::FromSystem(tp);
  Timestamp ts;
  ts.set_seconds(t.seconds.time_since_epoch().count());
  ts.set_nanos(static_cast<std::int32_t>(t.nanos.count()));
  return ts;
}

Timestamp Now() { return FromTime(std::chrono::system_clock::now()); }

}  // namespace records
