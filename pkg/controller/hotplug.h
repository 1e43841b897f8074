// What wakes the hot-plug watcher of the controller: readers may have come or gone.
//
//   auto arrivals = NewSystemArrivals({"/dev/serial/by-id/usb-Scanner_0001-if00"});
//   arrivals->Wait(ctx, 1s);   // then enumerate the readers again
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/context/context.h"

namespace controller {

class Arrivals {
 public:
  virtual ~Arrivals() = default;
  // Returns when readers may have come or gone, after max at the latest, and soon after ctx ends.
  virtual void Wait(const platform::context::Context& ctx, std::chrono::milliseconds max) = 0;
};

// The system's: a udev monitor of the ttys (Linux), and a look every slice at where the listed
// ports lead, which catches what no monitor reports (pseudo-terminals, links made by hand).
std::unique_ptr<Arrivals> NewSystemArrivals(
    std::vector<std::string> listed,
    std::chrono::milliseconds slice = std::chrono::milliseconds(100));

}  // namespace controller
