// Tests only: the process's local zone set from a POSIX TZ text for one scope, then put back.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "tests/support/env.h"

namespace model::testing {

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    testsupport::SetEnv("TZ", tz);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      testsupport::SetEnv("TZ", *old_);
    } else {
      testsupport::UnsetEnv("TZ");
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
// A zone two hours east of UTC with no daylight saving, independent of the zone database, in the
// form both the POSIX and the Windows run-time read.
inline constexpr const char* kPlusTwo = "XXX-2";

}  // namespace model::testing
