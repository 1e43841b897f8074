#include <libudev.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/serial/monitor.h"

namespace platform::serial {

namespace {

class UdevMonitor : public TtyMonitor {
 public:
  UdevMonitor(udev* u, udev_monitor* m) : udev_(u), monitor_(m) {}
  ~UdevMonitor() override {
    udev_monitor_unref(monitor_);
    udev_unref(udev_);
  }

  bool Wait(std::chrono::milliseconds max) override {
    pollfd p{udev_monitor_get_fd(monitor_), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(max.count())) <= 0) return false;
    // The socket is non-blocking: take everything that is there now.
    bool changed = false;
    while (udev_device* d = udev_monitor_receive_device(monitor_)) {
      changed = true;
      udev_device_unref(d);
    }
    return changed;
  }

 private:
  udev* udev_;
  udev_monitor* monitor_;
};

}  // namespace

std::unique_ptr<TtyMonitor> NewTtyMonitor(std::string* why) {
  auto fail = [why](const char* step) {
    if (why) *why = std::string(step) + ": " + std::strerror(errno);
    return nullptr;
  };
  errno = 0;
  udev* u = udev_new();
  if (!u) return fail("udev_new");
  // Events from the udev daemon, not the kernel's own: by then the links under /dev/serial exist.
  udev_monitor* m = udev_monitor_new_from_netlink(u, "udev");
  if (!m) {
    auto out = fail("udev_monitor_new_from_netlink");
    udev_unref(u);
    return out;
  }
  if (udev_monitor_filter_add_match_subsystem_devtype(m, "tty", nullptr) < 0 ||
      udev_monitor_enable_receiving(m) < 0) {
    auto out = fail("udev_monitor_enable_receiving");
    udev_monitor_unref(m);
    udev_unref(u);
    return out;
  }
  return std::make_unique<UdevMonitor>(u, m);
}

}  // namespace platform::serial
