#include "platform/service/watchdog.h"

#include "platform/thread/name.h"

namespace platform::service {

Watchdog::Watchdog(std::chrono::microseconds period, std::function<bool()> healthy)
    : period_(period), healthy_(std::move(healthy)) {
  thread_ = std::thread([this] { loop(); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Watchdog::loop() {
  thread::SetName("watchdog");
  std::unique_lock lk(mu_);
  while (!cv_.wait_for(lk, period_, [this] { return stop_; })) {
    lk.unlock();
    // The check may take a while (a request to the local API); a stop waits for it.
    bool ok = healthy_();
    if (ok) Notify("WATCHDOG=1");
    lk.lock();
  }
}

}  // namespace platform::service
