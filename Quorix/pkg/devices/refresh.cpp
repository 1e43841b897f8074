#include "Quorix/pkg/devices/devices.h"

#include <vector>

namespace Quorix::devices {

namespace errors = platform::errors;

const errors::Error ErrNotImplemented = errors::New("not implemented");
const errors::Error ErrNotSupported = errors::New("not supported");

Refreshed Refresh(std::vector<DevicePtr> old, const std::vector<DevicePtr>& fresh) {
  Refreshed out;
  if (fresh.empty()) {
    for (const DevicePtr& d : old) (void)d->Close();
    return out;
  }

  // Every pair is compared, with IDs asked afresh each time: a device may change its answer
  // between two enumerations, each ID call is a debug entry of its own, and the lists are a
  // handful of ports long.
  auto matches = [](const DevicePtr& d, const std::vector<DevicePtr>& list) {
    bool found = false;
    for (const DevicePtr& other : list) found = (d->ID() == other->ID()) || found;
    return found;
  };
  std::vector<DevicePtr> merged = std::move(old);
  for (const DevicePtr& n : fresh) {
    if (!matches(n, merged)) merged.push_back(n);
    out.byID[n->ID()] = n;
  }

  std::erase_if(merged, [&](const DevicePtr& m) { return !matches(m, fresh); });
  out.devices = std::move(merged);
  return out;
}

}  // namespace Quorix::devices
