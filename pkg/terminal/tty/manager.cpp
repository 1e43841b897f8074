#include "pkg/terminal/tty/manager.h"

#include <memory>
#include <set>

#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/ports.h"
#include "pkg/terminal/tty/settings.h"

namespace terminal::tty {

namespace errors = platform::errors;
namespace devices = Quorix::devices;
namespace serial = platform::serial;

int manager::Count() { return static_cast<int>(devices_.size()); }

errors::Result<std::vector<devices::DevicePtr>> manager::Devices() {
  auto ports = ports_();
  if (!ports) return errors::Fail(errors::Wrap("could not list serial ports", ports.error()));

  std::vector<ReaderPort> named;
  if (names_) {
    named = names_(*ports);
  } else {
    for (auto& p : *ports) named.push_back({std::move(p), {}});
  }

  std::set<std::string> held;
  for (const auto& d : devices_) held.insert(d->ID());
  std::vector<devices::DevicePtr> fresh;
  for (auto& p : named) {
    auto d = std::make_shared<device>(std::move(p.port), serial::Mode{}, std::move(p.names));
    // Once per reader found, not once per look: the hot-plug watcher looks every second.
    if (!held.contains(d->ID()))
      d->Log().Debug().Msg(ModelMessage(d->PortDetail().vid, d->PortDetail().pid));
    fresh.push_back(std::move(d));
  }
  devices_ = devices::Refresh(std::move(devices_), fresh).devices;
  return devices_;
}

devices::Manager* New() {
  // Enumerations happen on one task at a time (see manager), so the state below needs no lock.
  struct naming {
    bool read = false;
    Naming use = Naming::Device;
    LinkFolders links;
    std::set<std::string> missing, warned;
  };
  static auto state = std::make_shared<naming>();
  static manager instance(
      []() -> errors::Result<std::vector<serial::PortDetails>> {
        // Read at every enumeration: the configuration is loaded by then, whenever New was first
        // called.
        auto settings = LoadReaderSettings();
        if (!settings) return errors::Fail(settings.error());
        if (!state->read) {
          state->read = true;
          state->use = ReaderNaming(*settings);
          state->links.root = settings->LinkRoot;
        }
        auto system = serial::NewSystemSource();
        return ListReaderPorts(*system, settings->Ports, &state->missing);
      },
      [](const std::vector<serial::PortDetails>& ports) {
        return NameReaderPorts(ports, state->use, state->links, &state->warned);
      });
  return &instance;
}

}  // namespace terminal::tty
