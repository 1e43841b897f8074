#include "platform/text/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace platform::text {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Accepted) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"90s", 90s},
      {"10m", 10min},
      {"2h", 2h},
      {"1h30m", 90min},
      {"1h30m15s", 5415s},
      {"250ms", 250ms},
      {"1500us", 1500us},
      {"7ns", 7ns},
      {"1.5h", 90min},
      {"0.25s", 250ms},
      {".5s", 500ms},
      {"1.000000001s", 1'000'000'001ns},
      // Digits below a nanosecond are cut, not rounded.
      {"1.0000000019s", 1'000'000'001ns},
      {"2m0s", 120s},
      {"9223372036854775807ns", std::chrono::nanoseconds::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseDuration, Refused) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"10", "a unit (ns, us, ms, s, m, h) must follow each number"},
      {"1h30", "a unit (ns, us, ms, s, m, h) must follow each number"},
      {"10 m", "unknown unit: use ns, us, ms, s, m or h"},
      {"10min", "unknown unit: use ns, us, ms, s, m or h"},
      {"5d", "unknown unit: use ns, us, ms, s, m or h"},
      {"-5m", "cannot be negative"},
      {"+5m", "a number must come before each unit"},
      {"m", "a number must come before each unit"},
      {".s", "a number must come before each unit"},
      {" 5s", "a number must come before each unit"},
      {"ten minutes", "a number must come before each unit"},
      {"9223372036854775808ns", "too long"},
      {"2562048h", "too long"},
      {"2562047h48m", "too long"},
      {"99999999999999999999999s", "too long"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), std::string("invalid duration \"") + c.text + "\": " + c.why);
  }
}

}  // namespace
}  // namespace platform::text
