// The Linux GPIO driver: the lines of one GPIO chip through libgpiod 1.6 and the kernel's GPIO
// character device.
//
//   auto d = gpio::NewGpiodDriver(settings.gpiod);         // nothing is opened yet
//   (*d)->Open(settings.lines, changed);   // outputs held at their inactive level, inputs watched
#pragma once

#include <gpiod.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/terminal/gpio/driver.h"
#include "pkg/terminal/gpio/settings.h"
#include "platform/errors/result.h"

namespace terminal::gpio {

// The consumer the lines are requested under: `gpioinfo` shows it beside each line we hold.
inline constexpr const char* kGpiodConsumer = "Ostrel";

platform::errors::Result<std::unique_ptr<Driver>> NewGpiodDriver(const GpiodSettings& settings);

namespace gpiod {

// One edge read from an input line.
struct Edge {
  unsigned offset = 0;
  bool rising = false;  // the line went high
};

// libgpiod's calls on one open chip, one for one, with a failure as its errno value: the seam that
// tests drive, since GPIO hardware (or the kernel's gpio-sim) is rarely at hand.
class Chip {
 public:
  // Releases the lines still held and closes the chip.
  virtual ~Chip() = default;
  // The kernel's name of the chip ("gpiochip0"), whatever it was opened by.
  virtual std::string Name() const = 0;
  virtual unsigned NumLines() const = 0;
  // gpiod_line_request: value is an output's first level. The line is held until Release.
  virtual int Request(unsigned offset, const gpiod_line_request_config& config, int value) = 0;
  virtual void Release(unsigned offset) = 0;
  virtual int SetValue(unsigned offset, int value) = 0;
  virtual int GetValue(unsigned offset, int& value) = 0;
  // Waits until lines requested for edge events have some, or Interrupt was called; appends the
  // edges read, in their order for each line (after Interrupt possibly none).
  virtual int WaitEdges(std::vector<Edge>& edges) = 0;
  // Ends the waiting WaitEdges and makes every later one return at once. From any task.
  virtual void Interrupt() = 0;
};

// Opens a chip by kernel name, path, label or number as gpiod_chip_open_lookup does: 0 and the
// chip in opened, or an errno value.
using ChipOpener = std::function<int(const std::string& chip, std::unique_ptr<Chip>& opened)>;

// The chips of this system, through libgpiod.
int OpenSystemChip(const std::string& chip, std::unique_ptr<Chip>& opened);

}  // namespace gpiod

// The driver over the chips that open gives.
std::unique_ptr<Driver> NewGpiodDriver(const GpiodSettings& settings, gpiod::ChipOpener open);

}  // namespace terminal::gpio
