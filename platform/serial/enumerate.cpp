#include "platform/serial/enumerate.h"

#include <algorithm>
#include <cctype>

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

}  // namespace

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
      p.product = t.product;
    }
    if (p.product.empty()) p.product = t.sysname;
    ports.push_back(std::move(p));
  }
  std::stable_sort(ports.begin(), ports.end(), [](const PortDetails& a, const PortDetails& b) {
    return naturalLess(a.name, b.name);
  });
  return ports;
}

errors::Result<std::vector<PortDetails>> ListPorts() {
  auto source = NewUdevSource();
  return ListPorts(*source);
}

}  // namespace platform::serial
