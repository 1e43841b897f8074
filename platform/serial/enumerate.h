// The machine's serial ports, with the USB details that tell readers apart.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/errors/result.h"

namespace platform::serial {

struct PortDetails {
  std::string name;  // the device path, such as /dev/ttyACM0
  bool isUSB = false;
  std::string vid;           // USB vendor number, four lower-case hexadecimal characters
  std::string pid;           // USB product number, same form
  std::string serialNumber;  // the USB device's serial number, possibly empty
  std::string product;       // name for display: the USB product text, else the tty's name
};

// One tty as the device manager sees it.
struct TtyDevice {
  std::string devnode;    // /dev/ttyACM0; empty when the tty has no device node
  std::string sysname;    // ttyACM0
  bool hardware = false;  // a real line is behind it: not a virtual terminal, console or empty UART
  bool usb = false;       // hangs off a USB device; the attributes below are that device's
  std::string idVendor;
  std::string idProduct;
  std::string serial;
  std::string product;
};

// Where the ttys come from: libudev on a real machine, a fixed list in tests.
class TtySource {
 public:
  virtual ~TtySource() = default;
  virtual errors::Result<std::vector<TtyDevice>> TtyDevices() = 0;
};

// Reads the ttys from libudev (sysfs; no udev daemon needed).
std::unique_ptr<TtySource> NewUdevSource();

// The ports with a line behind them, in natural name order (ttyACM2 before ttyACM10). A failing
// source gives a port error of code ErrorEnumeratingPorts wrapping the cause.
errors::Result<std::vector<PortDetails>> ListPorts(TtySource& source);
errors::Result<std::vector<PortDetails>> ListPorts();

}  // namespace platform::serial
