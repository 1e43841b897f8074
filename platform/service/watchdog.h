// systemd's watchdog: a unit with WatchdogSec= expects a WATCHDOG=1 message at least once per
// interval and restarts the service when one is missed. The pings are sent only while the
// program's own health check passes, so that a hung task brings a restart too.
//
//   if (auto interval = service::WatchdogInterval())
//     dog = std::make_unique<service::Watchdog>(*interval / 2, [] { return healthy(); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::service {

// The interval the service manager watches this process at: WATCHDOG_USEC, when WATCHDOG_PID is
// unset or names this process. None without a watchdog (and always on Windows).
std::optional<std::chrono::microseconds> WatchdogInterval();

// Sends state (such as "WATCHDOG=1") to the service manager; nothing without one.
void Notify(const char* state);

// Pings the service manager every period, on a task of its own, whenever healthy() says so; a
// failed check skips that ping. The first check is one period after the start. Stops when
// destroyed.
class Watchdog {
 public:
  Watchdog(std::chrono::microseconds period, std::function<bool()> healthy);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void loop();

  const std::chrono::microseconds period_;
  const std::function<bool()> healthy_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace platform::service
