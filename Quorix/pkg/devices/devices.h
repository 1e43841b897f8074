// How the controller sees capture devices: one interface per device, one per kind of device that
// lists them, and the merge of a held list with a fresh enumeration.
//
//   auto fresh = enumerate();                          // a new object per device found
//   auto [list, byID] = devices::Refresh(std::move(held), fresh);
//   held = std::move(list);                            // open devices stay the same objects
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Quorix/model/device.pb.h"
#include "Quorix/model/fingerprint.pb.h"
#include "Quorix/model/image.pb.h"
#include "platform/errors/errors.h"
#include "platform/errors/result.h"

namespace Quorix::devices {

// Returned by identity, so that callers can compare: platform::errors::Is(err, ErrNotImplemented).
extern const platform::errors::Error ErrNotImplemented;  // "not implemented"
extern const platform::errors::Error ErrNotSupported;    // "not supported"

// A capture device. Devices are shared: a manager's list, the list it hands out and the task that
// captures all hold the same object.
class Device {
 public:
  virtual ~Device() = default;

  virtual platform::errors::Error Cancel() = 0;
  // A fresh record on each call.
  virtual platform::errors::Result<model::Capabilities> Capabilities() = 0;
  // Blocks until one capture is complete; on success at least one image.
  virtual platform::errors::Result<std::vector<model::Image>> Capture() = 0;
  // Closing a device that is not open does nothing and succeeds.
  virtual platform::errors::Error Close() = 0;
  // A fresh record on each call.
  virtual platform::errors::Result<model::Description> Description() = 0;
  // ErrNotSupported on a device without templates.
  virtual platform::errors::Result<model::Fingerprint> GetTemplate() = 0;
  // The same physical device gives the same text on every enumeration; compared byte for byte.
  virtual std::string ID() = 0;
  virtual platform::errors::Error LedConfig() = 0;
  virtual platform::errors::Error LedControl() = 0;
  // Opening a device that is already open does nothing and succeeds.
  virtual platform::errors::Error Open() = 0;
  virtual platform::errors::Error Reset() = 0;
  virtual platform::errors::Error StartStream() = 0;
  virtual platform::errors::Result<model::State> State() = 0;
  virtual platform::errors::Error StopStream() = 0;
  virtual platform::errors::Error StreamImage() = 0;
};

using DevicePtr = std::shared_ptr<Device>;

// Lists the devices of one kind.
class Manager {
 public:
  virtual ~Manager() = default;
  // The number of devices in the current list.
  virtual int Count() = 0;
  // Enumerates afresh and gives the current list.
  virtual platform::errors::Result<std::vector<DevicePtr>> Devices() = 0;
};

struct Refreshed {
  std::vector<DevicePtr> devices;
  std::map<std::string, DevicePtr> byID;
};

// Merges a fresh enumeration into the list held so far. Where an old and a new device share an ID,
// the list keeps the old object (it may be open and in use) while the map holds the new one; old
// devices the fresh list lacks are dropped without being closed. An empty fresh list closes every
// old device, in order, and gives nothing. The old list's storage is reused: pass it by move and
// replace it with the result.
Refreshed Refresh(std::vector<DevicePtr> old, const std::vector<DevicePtr>& fresh);

}  // namespace Quorix::devices
