/*
 * Tests LocalOffset by setting TZ to fixed POSIX zone strings, one of them with summer-time rules,
 * and checking the offset at a summer and a winter instant.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/text/time.h"

namespace {

namespace text = platform::text;
using namespace std::chrono;

sys_seconds at(long long s) { return sys_seconds(seconds(s)); }

constexpr long long kExample = 1685702964;  // 2023-06-02T10:49:24Z, a Friday

// The zone comes from TZ, set for the test and restored after it.
class LocalOffsetTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both the value and whether TZ existed are kept, so TearDown can restore it or unset it and
    // then make the C library read it again with tzset.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    had_ = std::getenv("TZ") != nullptr;
  }
  void TearDown() override {
    if (had_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  static void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST_F(LocalOffsetTest, FollowsTheZoneRulesAtThatMoment) {
  zone("UTC0");
  EXPECT_EQ(text::LocalOffset(at(kExample)), 0);
  // In a POSIX TZ string the number is hours west of UTC, so 5:30 gives -19800 seconds.
  zone("<-0530>5:30");
  EXPECT_EQ(text::LocalOffset(at(kExample)), -(5 * 3600 + 30 * 60));
  zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(text::LocalOffset(at(kExample)), 7200);    // summer
  EXPECT_EQ(text::LocalOffset(at(1673000000)), 3600);  // winter
}

}  // namespace
