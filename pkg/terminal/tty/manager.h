// The reader manager: one reader device per serial port that serves as a reader.
//
//   auto* readers = tty::New();
//   auto list = readers->Devices();   // enumerates afresh; open readers stay the same objects
#pragma once

#include <functional>
#include <vector>

#include "Quorix/pkg/devices/devices.h"
#include "pkg/terminal/tty/naming.h"
#include "platform/errors/result.h"
#include "platform/serial/enumerate.h"

namespace terminal::tty {

// Gives the ports that become readers, in order.
using PortLister =
    std::function<platform::errors::Result<std::vector<platform::serial::PortDetails>>()>;
// Gives those ports their names (NameReaderPorts); none: each keeps the name it was listed by.
using PortNamer =
    std::function<std::vector<ReaderPort>(const std::vector<platform::serial::PortDetails>&)>;

class manager : public Quorix::devices::Manager {
 public:
  explicit manager(PortLister ports, PortNamer names = {})
      : ports_(std::move(ports)), names_(std::move(names)) {}

  int Count() override;
  // A reader for every port the lister gives, merged with the readers held so far (see
  // devices::Refresh). Error: "could not list serial ports: %w", the readers held stay as they are.
  platform::errors::Result<std::vector<Quorix::devices::DevicePtr>> Devices() override;

 private:
  PortLister ports_;
  PortNamer names_;
  // Devices and Count are called from the controller's start-up task only.
  std::vector<Quorix::devices::DevicePtr> devices_;
};

// The process's reader manager, created on the first call: the USB ports the system lists and the
// ports of [readers] ports in the configuration, named as [readers] naming says (read once, at the
// first enumeration). A missing listed port or link is logged once until it is back, so that
// enumerating again and again (hot-plug) repeats no entry. Every call gives the same one.
Quorix::devices::Manager* New();

}  // namespace terminal::tty
