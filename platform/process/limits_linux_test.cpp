#include "platform/process/limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>

namespace {

TEST(RaiseOpenFileLimit, SoftLimitReachesTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  // Start from a low soft limit, as a service manager would give.
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  auto got = platform::process::RaiseOpenFileLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  if (after.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(*got, after.rlim_cur);
  }
  EXPECT_EQ(after.rlim_max, before.rlim_max);
}

}  // namespace
