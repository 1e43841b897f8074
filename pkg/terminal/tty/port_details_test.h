// A USB reader's port record as the enumeration reports one, for tests on either system.
#pragma once

#include <string>
#include <utility>

#include "platform/serial/enumerate.h"

namespace terminal::tty::testing {

inline platform::serial::PortDetails UsbPort(std::string name, std::string vid = "0483",
                                             std::string pid = "5740") {
  platform::serial::PortDetails p;
  p.name = std::move(name);
  p.isUSB = true;
  p.vid = std::move(vid);
  p.pid = std::move(pid);
  p.serialNumber = "SN-0001";
  p.product = "Scanner";
  return p;
}

}  // namespace terminal::tty::testing
