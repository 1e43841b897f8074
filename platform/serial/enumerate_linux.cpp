#include <libudev.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/serial/enumerate.h"

namespace platform::serial {

namespace {

struct UdevFree {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

class UdevSource : public TtySource {
 public:
  errors::Result<std::vector<TtyDevice>> TtyDevices() override {
    std::unique_ptr<udev, UdevFree> u(udev_new());
    if (!u) return errors::Fail(errors::Wrap("udev_new", errors::New(std::strerror(errno))));
    std::unique_ptr<udev_enumerate, UdevFree> en(udev_enumerate_new(u.get()));
    if (!en) return errors::Fail(errors::New("udev_enumerate_new failed"));
    if (int r = udev_enumerate_add_match_subsystem(en.get(), "tty"); r < 0)
      return errors::Fail(errors::Wrap("udev match", errors::New(std::strerror(-r))));
    if (int r = udev_enumerate_scan_devices(en.get()); r < 0)
      return errors::Fail(errors::Wrap("udev scan", errors::New(std::strerror(-r))));

    std::vector<TtyDevice> out;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en.get())) {
      // A tty may vanish between the scan and this look-up; it is simply not there any more.
      std::unique_ptr<udev_device, UdevFree> dev(
          udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
      if (!dev) continue;
      TtyDevice t;
      t.devnode = text(udev_device_get_devnode(dev.get()));
      t.sysname = text(udev_device_get_sysname(dev.get()));
      // Virtual terminals and consoles have no parent device. A serial driver registers all its
      // lines up front and marks those with no UART behind them as type 0.
      t.hardware = udev_device_get_parent(dev.get()) != nullptr &&
                   text(udev_device_get_sysattr_value(dev.get(), "type")) != "0";
      // Not owned: freed with dev.
      if (udev_device* usb =
              udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device")) {
        t.usb = true;
        t.idVendor = text(udev_device_get_sysattr_value(usb, "idVendor"));
        t.idProduct = text(udev_device_get_sysattr_value(usb, "idProduct"));
        t.serial = text(udev_device_get_sysattr_value(usb, "serial"));
        t.product = text(udev_device_get_sysattr_value(usb, "product"));
      }
      out.push_back(std::move(t));
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<TtySource> NewSystemSource() { return std::make_unique<UdevSource>(); }

bool HasLinkFolders() { return true; }

errors::Result<std::string> ResolvePortName(const std::string& name) {
  char buf[PATH_MAX];
  if (::realpath(name.c_str(), buf) == nullptr)
    return errors::Fail(errors::New(std::strerror(errno)));
  return std::string(buf);
}

}  // namespace platform::serial
