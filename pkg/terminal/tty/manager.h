// The reader manager: one reader device per serial port that serves as a reader.
//
//   auto* readers = tty::New();
//   auto list = readers->Devices();   // enumerates afresh; open readers stay the same objects
#pragma once

#include <functional>
#include <vector>

#include "Quorix/pkg/devices/devices.h"
#include "platform/errors/result.h"
#include "platform/serial/enumerate.h"

namespace terminal::tty {

namespace serial = platform::serial;

// Gives the ports that become readers, in order.
using PortLister = std::function<platform::errors::Result<std::vector<serial::PortDetails>>()>;

class manager : public Quorix::devices::Manager {
 public:
  explicit manager(PortLister ports) : ports_(std::move(ports)) {}

  int Count() override;
  // A reader for every port the lister gives, merged with the readers held so far (see
  // devices::Refresh). Error: "could not list serial ports: %w", the readers held stay as they are.
  platform::errors::Result<std::vector<Quorix::devices::DevicePtr>> Devices() override;

 private:
  PortLister ports_;
  // Devices and Count are called from the controller's start-up task only.
  std::vector<Quorix::devices::DevicePtr> devices_;
};

// The process's reader manager, created on the first call: the USB ports the system lists and the
// ports of [readers] ports in the configuration. Every call gives the same one.
Quorix::devices::Manager* New();

}  // namespace terminal::tty
