#include "platform/serial/enumerate.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/serial/errors.h"

namespace platform::serial {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Digit runs compare by value, so that ttyUSB2 comes before ttyUSB10.
bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      // Strip leading zeros, then the longer run is the larger number.
      std::size_t iz = i, jz = j;
      while (iz + 1 < ie && a[iz] == '0') ++iz;
      while (jz + 1 < je && b[jz] == '0') ++jz;
      if (ie - iz != je - jz) return ie - iz < je - jz;
      if (int c = a.compare(iz, ie - iz, b, jz, je - jz); c != 0) return c < 0;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Takes "<key>hhhh" off the front of s: the four hex digits in lower case, or nothing.
std::optional<std::string> takeNumber(std::string_view& s, std::string_view key) {
  if (!startsWithNoCase(s, key) || s.size() < key.size() + 4) return std::nullopt;
  std::string_view digits = s.substr(key.size(), 4);
  if (!std::all_of(digits.begin(), digits.end(), isHex)) return std::nullopt;
  s.remove_prefix(key.size() + 4);
  return lower(std::string(digits));
}

}  // namespace

UsbIdentity ParseInstanceID(std::string_view id) {
  // Bus, then the device's identity, then the instance: exactly three parts.
  std::size_t first = id.find('\\');
  if (first == std::string_view::npos) return {};
  std::size_t second = id.find('\\', first + 1);
  if (second == std::string_view::npos || id.find('\\', second + 1) != std::string_view::npos)
    return {};
  std::string_view bus = id.substr(0, first);
  std::string_view device = id.substr(first + 1, second - first - 1);
  std::string_view instance = id.substr(second + 1);
  if (bus.size() != 3 || !startsWithNoCase(bus, "USB")) return {};

  // VID_hhhh&PID_hhhh, possibly followed by more (&MI_00 for a function of a composite device).
  auto vid = takeNumber(device, "VID_");
  if (!vid || !startsWithNoCase(device, "&")) return {};
  device.remove_prefix(1);
  auto pid = takeNumber(device, "PID_");
  if (!pid || !(device.empty() || device.front() == '&')) return {};

  UsbIdentity u;
  u.usb = true;
  u.vid = std::move(*vid);
  u.pid = std::move(*pid);
  if (instance.find('&') == std::string_view::npos) u.serialNumber = std::string(instance);
  return u;
}

TtyDevice WindowsPort(std::string_view portName, std::string_view instanceID,
                      std::string_view parentID, std::string_view displayName) {
  TtyDevice t;
  t.devnode = std::string(portName);
  t.sysname = t.devnode;
  t.hardware = startsWithNoCase(portName, "COM");
  t.product = std::string(displayName);

  UsbIdentity own = ParseInstanceID(instanceID);
  UsbIdentity parent = ParseInstanceID(parentID);
  UsbIdentity use;
  if (own.usb) {
    use = std::move(own);
    // A function of a composite device: the serial number is the whole device's.
    if (use.serialNumber.empty() && parent.usb && parent.vid == use.vid && parent.pid == use.pid)
      use.serialNumber = std::move(parent.serialNumber);
  } else if (parent.usb) {
    use = std::move(parent);
  }
  t.usb = use.usb;
  t.idVendor = std::move(use.vid);
  t.idProduct = std::move(use.pid);
  t.serial = std::move(use.serialNumber);
  return t;
}

errors::Result<std::vector<PortDetails>> ListPorts(TtySource& source) {
  auto ttys = source.TtyDevices();
  if (!ttys) return errors::Fail(NewPortError(ErrorCode::ErrorEnumeratingPorts, ttys.error()));

  std::vector<PortDetails> ports;
  for (const TtyDevice& t : *ttys) {
    if (t.devnode.empty() || !t.hardware) continue;
    PortDetails p;
    p.name = t.devnode;
    p.isUSB = t.usb;
    if (t.usb) {
      p.vid = lower(t.idVendor);
      p.pid = lower(t.idProduct);
      p.serialNumber = t.serial;
    }
    p.product = t.product;
    if (p.product.empty()) p.product = t.sysname;
    ports.push_back(std::move(p));
  }
  std::stable_sort(ports.begin(), ports.end(), [](const PortDetails& a, const PortDetails& b) {
    return naturalLess(a.name, b.name);
  });
  return ports;
}

errors::Result<std::vector<PortDetails>> ListPorts() {
  auto source = NewSystemSource();
  return ListPorts(*source);
}

}  // namespace platform::serial
