#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/text/time.h"

namespace {

namespace text = platform::text;
using namespace std::chrono;

sys_seconds at(long long s) { return sys_seconds(seconds(s)); }

constexpr long long kExample = 1685702964;  // 2023-06-02T10:49:24Z

// The run-time reads TZ in its own form: a name, the hours west of UTC, and a summer-time name
// (with the run-time's own summer rules).
class LocalOffsetTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    ::_putenv_s("TZ", saved_.c_str());  // an empty value removes it
    ::_tzset();
  }

 private:
  std::string saved_;
};

TEST_F(LocalOffsetTest, SignAndMinutesOfTheZone) {
  struct Case {
    const char* tz;
    long long secs;
    int want;
  } cases[] = {
      {"UTC0", kExample, 0},
      {"IST-5:30", kExample, 5 * 3600 + 30 * 60},  // east of UTC
      {"EST5", kExample, -5 * 3600},               // west of UTC
      {"PST8PDT", kExample, -7 * 3600},            // summer time
      {"PST8PDT", 1673000000, -8 * 3600},          // winter
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::_putenv_s("TZ", c.tz), 0);
    ::_tzset();
    EXPECT_EQ(text::LocalOffset(at(c.secs)), c.want) << c.tz << " " << c.secs;
  }
}

}  // namespace
