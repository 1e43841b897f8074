// The machine's serial ports, with the USB details that tell readers apart.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/result.h"

namespace platform::serial {

struct PortDetails {
  std::string name;  // what Open takes: the device path, such as /dev/ttyACM0, or COM3
  bool isUSB = false;
  std::string vid;           // USB vendor number, four lower-case hexadecimal characters
  std::string pid;           // USB product number, same form
  std::string serialNumber;  // the USB device's serial number, possibly empty
  std::string product;       // name for display: the device's own, else the tty's name
};

// One tty (Linux) or port device (Windows) as the system's device manager sees it.
struct TtyDevice {
  std::string devnode;    // /dev/ttyACM0 or COM3; empty when the tty has no device node
  std::string sysname;    // ttyACM0 or COM3
  bool hardware = false;  // a real line is behind it: not a virtual terminal, console or empty UART
  bool usb = false;       // hangs off a USB device; the identity numbers below are that device's
  std::string idVendor;
  std::string idProduct;
  std::string serial;
  std::string product;  // the device's name for display, possibly empty
};

// Where the ttys come from: libudev or SetupAPI on a real machine, a fixed list in tests.
class TtySource {
 public:
  virtual ~TtySource() = default;
  virtual errors::Result<std::vector<TtyDevice>> TtyDevices() = 0;
};

// Reads the ttys from the system: libudev (sysfs; no udev daemon needed) on Linux, the present
// devices of the Ports class through SetupAPI on Windows.
std::unique_ptr<TtySource> NewSystemSource();

// Whether the system keeps links to its serial lines in folders, by path and by id (udev's
// /dev/serial/by-path and /dev/serial/by-id on Linux; Windows has none).
bool HasLinkFolders();

// The name that stands for the line behind a port name, so that two names of one line compare
// equal: the target of symbolic links on Linux (/dev/serial/by-id/... gives /dev/ttyACM0), the
// upper-case device name without a \\.\ prefix on Windows. An error when no such port exists.
errors::Result<std::string> ResolvePortName(const std::string& name);

// The USB identity a Windows device instance id carries: USB\VID_0483&PID_5740\0123456789 gives
// vid "0483", pid "5740" (lower case) and serial number "0123456789". Windows makes up the last
// part, with '&' in it, for a device without a serial number: then the serial number is empty. Any
// other bus (ACPI\PNP0501\1), or a text without both numbers as four hex digits, is not USB.
struct UsbIdentity {
  bool usb = false;
  std::string vid;
  std::string pid;
  std::string serialNumber;
};
UsbIdentity ParseInstanceID(std::string_view id);

// One device of the Windows Ports class as a tty: only ports named COM... are lines (printer ports
// share the class). The USB identity is the port device's own, or its parent's where the port is a
// function of a composite USB device (own serial number made up, parent of the same numbers) or
// the child of a vendor's bus driver under a USB device (FTDIBUS\...).
TtyDevice WindowsPort(std::string_view portName, std::string_view instanceID,
                      std::string_view parentID, std::string_view displayName);

// The ports with a line behind them, in natural name order (ttyACM2 before ttyACM10). A failing
// source gives a port error of code ErrorEnumeratingPorts wrapping the cause.
errors::Result<std::vector<PortDetails>> ListPorts(TtySource& source);
errors::Result<std::vector<PortDetails>> ListPorts();

}  // namespace platform::serial
