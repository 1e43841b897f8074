#include "pkg/terminal/tty/manager.h"

#include <memory>

#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/ports.h"
#include "pkg/terminal/tty/settings.h"

namespace terminal::tty {

namespace errors = platform::errors;
namespace devices = Quorix::devices;

int manager::Count() { return static_cast<int>(devices_.size()); }

errors::Result<std::vector<devices::DevicePtr>> manager::Devices() {
  auto ports = ports_();
  if (!ports) return errors::Fail(errors::Wrap("could not list serial ports", ports.error()));

  std::vector<devices::DevicePtr> fresh;
  for (auto& p : *ports) {
    auto d = std::make_shared<device>(std::move(p));
    d->Log().Debug().Msg(ModelMessage(d->PortDetail().vid, d->PortDetail().pid));
    fresh.push_back(std::move(d));
  }
  devices_ = devices::Refresh(std::move(devices_), fresh).devices;
  return devices_;
}

devices::Manager* New() {
  static manager instance([]() -> errors::Result<std::vector<serial::PortDetails>> {
    // Read at every enumeration: the configuration is loaded by then, whenever New was first
    // called.
    auto settings = LoadReaderSettings();
    if (!settings) return errors::Fail(settings.error());
    auto system = serial::NewSystemSource();
    return ListReaderPorts(*system, settings->Ports);
  });
  return &instance;
}

}  // namespace terminal::tty
