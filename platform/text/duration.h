// Durations as operators write them in settings: "90s", "10m", "1h30m", "1.5h", "250ms", "0".
#pragma once

#include <chrono>
#include <string_view>

#include "platform/errors/result.h"

namespace platform::text {

// One or more numbers, each with a unit (ns, us, ms, s, m, h); a number may have a fraction. A
// bare "0" is zero. Errors: an empty text, a sign, a blank, a number without a unit, an unknown
// unit, or a total beyond what nanoseconds in 64 bits hold (some 292 years).
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace platform::text
