/*
 * Runs SetName and Name on a fresh thread each time, leaving the test thread's name alone, and
 * checks that a 21-byte name comes back cut to 15 bytes.
 */
#include "platform/thread/name.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

std::string nameOf(std::string_view given) {
  std::string got;
  std::thread([&] {
    platform::thread::SetName(given);
    got = platform::thread::Name();
  }).join();
  return got;
}

TEST(ThreadName, ShortNameIsKeptAndLongNameIsCutToFifteenBytes) {
  EXPECT_EQ(nameOf("api"), "api");
  EXPECT_EQ(nameOf("reader-entry-and-more"), "reader-entry-an");
}

}  // namespace
