// Tests only: the process's local zone set from a POSIX TZ text for one scope, then put back.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

namespace model::testing {

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// 2023-06-02T08:15:30Z, the moment of the worked examples (10:15:30 at +02:00).
inline constexpr long long kExampleSeconds = 1685693730;
// A zone two hours east of UTC with no daylight saving, independent of the zone database.
inline constexpr const char* kPlusTwo = "<+02>-2";

}  // namespace model::testing
