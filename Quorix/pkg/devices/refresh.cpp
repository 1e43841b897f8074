#include "Quorix/pkg/devices/devices.h"

#include <algorithm>

namespace Quorix::devices {

const errors::Error ErrNotImplemented = errors::New("not implemented");
const errors::Error ErrNotSupported = errors::New("not supported");

Refreshed Refresh(std::vector<DevicePtr> old, const std::vector<DevicePtr>& fresh) {
  Refreshed out;
  if (fresh.empty()) {
    for (const DevicePtr& d : old) (void)d->Close();
    return out;
  }

  // IDs are asked afresh for every comparison: a device may change its answer between two
  // enumerations, and the lists are a handful of ports long.
  std::vector<DevicePtr> merged = std::move(old);
  for (const DevicePtr& n : fresh) {
    bool known = std::any_of(merged.begin(), merged.end(),
                             [&](const DevicePtr& m) { return m->ID() == n->ID(); });
    if (!known) merged.push_back(n);
    out.byID[n->ID()] = n;
  }

  std::erase_if(merged, [&](const DevicePtr& m) {
    return std::none_of(fresh.begin(), fresh.end(),
                        [&](const DevicePtr& n) { return n->ID() == m->ID(); });
  });
  out.devices = std::move(merged);
  return out;
}

}  // namespace Quorix::devices
