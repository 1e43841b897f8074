// Tells when the system's ttys change, so that a watcher need not enumerate them all the time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace platform::serial {

class TtyMonitor {
 public:
  virtual ~TtyMonitor() = default;
  // True when a tty was added or removed within max (every change pending is taken, so a flood of
  // them gives one true); false when max passed without one.
  virtual bool Wait(std::chrono::milliseconds max) = 0;
};

// A udev monitor of the tty subsystem on Linux; null where none can be had (no udev daemon, a
// netlink socket refused, or Windows, where ports are enumerated periodically by design). why, when
// given, is set to the reason on a system that has monitors, and left empty on one that has none.
std::unique_ptr<TtyMonitor> NewTtyMonitor(std::string* why = nullptr);

}  // namespace platform::serial
