/*
 * Formats instants as RFC 3339 timestamps, plain dates and HTTP Date strings. The RFC 3339 path
 * first shifts the instant by the offset, then splits it into a day and a clock time with the
 * chrono calendar types. Fields are written with put2 rather than a general formatter. The offset
 * alone picks Z or a signed hh:mm suffix.
 */
#include "platform/text/time.h"

#include <fmt/format.h>

namespace platform::text {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;

void put2(std::string& out, unsigned v) {
  // v / 10 % 10 keeps the output at two digits even when v is 100 or more.
  char buf[2] = {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
  out.append(buf, 2);
}

void appendYear(std::string& out, int y) {
  if (y >= 0 && y <= 9999) {
    put2(out, static_cast<unsigned>(y) / 100);
    put2(out, static_cast<unsigned>(y) % 100);
  } else {
    // Years shorter than four characters are zero-padded, sign included; longer ones such as 10000
    // are written in full.
    out += fmt::format("{:04}", y);
  }
}

void appendDate(std::string& out, const std::chrono::year_month_day& ymd) {
  appendYear(out, static_cast<int>(ymd.year()));
  out.push_back('-');
  put2(out, static_cast<unsigned>(ymd.month()));
  out.push_back('-');
  put2(out, static_cast<unsigned>(ymd.day()));
}

void appendFraction(std::string& out, long long nanos, Fraction f) {
  char digits[9];
  // digits[0] ends up as tenths. For example 123456700 fills 1,2,3,4,5,6,7,0,0, and trimming the
  // two zeros leaves .1234567.
  auto v = static_cast<unsigned long>(nanos);
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  // The cut to n digits happens before trimming, so 999999 ns at three digits reads 000 and, with
  // trim, prints nothing.
  int n = f.digits < 1 ? 1 : f.digits > 9 ? 9 : f.digits;
  if (f.trim) {
    while (n > 0 && digits[n - 1] == '0') --n;
    if (n == 0) return;
  }
  out.push_back('.');
  out.append(digits, static_cast<size_t>(n));
}

}  // namespace

void AppendRFC3339(std::string& out, std::chrono::sys_seconds t, std::chrono::nanoseconds frac,
                   int offsetSeconds, Fraction fraction) {
  // The offset is added before splitting, so date and clock are local. floor puts -1 s at
  // 1969-12-31 23:59:59, where truncation would give the wrong day.
  auto local = t + seconds(offsetSeconds);
  auto day = floor<days>(local);
  appendDate(out, std::chrono::year_month_day(day));
  std::chrono::hh_mm_ss clock(local - day);
  out.push_back('T');
  put2(out, static_cast<unsigned>(clock.hours().count()));
  out.push_back(':');
  put2(out, static_cast<unsigned>(clock.minutes().count()));
  out.push_back(':');
  put2(out, static_cast<unsigned>(clock.seconds().count()));
  appendFraction(out, frac.count(), fraction);
  if (offsetSeconds == 0) {
    out.push_back('Z');
    return;
  }
  int abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  out.push_back(offsetSeconds < 0 ? '-' : '+');
  put2(out, static_cast<unsigned>(abs / 3600));
  out.push_back(':');
  // The offset's seconds are dropped here: 1172 s prints +00:19, while the clock above moved the
  // full 19 min 32 s.
  put2(out, static_cast<unsigned>(abs / 60 % 60));
}

void AppendRFC3339(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> t,
                   int offsetSeconds, Fraction fraction) {
  // floor keeps the fraction non-negative: -1 ns becomes second -1 plus 999999999 ns.
  auto secs = floor<seconds>(t);
  AppendRFC3339(out, secs, t - secs, offsetSeconds, fraction);
}

std::string DateText(std::chrono::sys_days day) {
  std::string out;
  appendDate(out, std::chrono::year_month_day(day));
  return out;
}

std::chrono::sys_days LocalDay(std::chrono::sys_seconds t, int offsetSeconds) {
  return floor<days>(t + seconds(offsetSeconds));
}

std::string HTTPDate(std::chrono::sys_seconds t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto day = floor<days>(t);
  std::chrono::year_month_day ymd(day);
  std::chrono::hh_mm_ss clock(t - day);
  // Day and month names come from fixed tables rather than the locale, and c_encoding counts
  // Sunday as 0, which matches kDays.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT",
                     kDays[std::chrono::weekday(day).c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

}  // namespace platform::text
