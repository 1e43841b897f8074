#include "platform/thread/name.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

namespace {

std::string nameOf(std::string_view given) {
  std::string got;
  std::thread([&] {
    platform::thread::SetName(given);
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got = buf;
  }).join();
  return got;
}

TEST(ThreadName, ShortNameIsKeptAndLongNameIsCutToFifteenBytes) {
  EXPECT_EQ(nameOf("api"), "api");
  EXPECT_EQ(nameOf("reader-entry-and-more"), "reader-entry-an");
}

}  // namespace
