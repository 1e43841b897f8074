// For a test that waits on another task's work: true once pred holds, false when it still does
// not after limit (a test then fails instead of hanging).
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport
