// The hardware under the pins: a GPIO chip or a Modbus I/O module. The pin manager (gpio.h) keeps
// the pin numbers, the trace entries and the active-low wiring; a driver only moves physical
// levels on the lines the settings map.
//
//   auto d = gpio::NewDriver(settings);            // nullptr for driver "log"
//   (*d)->Open(settings.lines, [](int number, bool high) { ... });   // outputs low, inputs watched
//   (*d)->Set(66, true);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"

namespace terminal::gpio {

// How an input line is held when nothing drives it; gpiod only, where the chip supports it.
enum class Bias { AsIs, PullUp, PullDown, Disable };

// One mapped pin: the controller's number, where it sits on the hardware and how it is wired.
struct Line {
  int number = 0;          // the controller's pin number: 66, 70, ...
  bool output = false;     // set by the number, never by the settings (see settings.h)
  unsigned offset = 0;     // gpiod: the line's offset on the chip; modbus: coil or input address
  bool activeLow = false;  // the pin is active when the line is low
  Bias bias = Bias::AsIs;  // inputs on gpiod
  // The physical level an output starts at: its inactive level.
  bool InactiveLevel() const { return activeLow; }
};

// Called from the driver's own task whenever an input's physical level changes. It must not call
// the driver's Close, which waits for that task.
using Changed = std::function<void(int number, bool high)>;

class Driver {
 public:
  virtual ~Driver() = default;
  // For entries: "gpiod gpiochip0", "modbus 10.0.0.5:502 unit 1".
  virtual std::string Describe() const = 0;
  // Takes the lines, every output at its inactive level first, and starts reporting input
  // changes to changed. Called once, before any other call. An error: the hardware cannot be had
  // (on Modbus a module that does not answer yet is not an error: Set fails until it does).
  virtual platform::errors::Error Open(const std::vector<Line>& lines, Changed changed) = 0;
  // Drives an output line to a physical level. An error: the level was not set.
  virtual platform::errors::Error Set(int number, bool high) = 0;
  // The physical level of a line: an input's as last read, an output's as last set.
  virtual platform::errors::Result<bool> Get(int number) = 0;
  // Ends the watching task and releases the lines. The manager switches outputs off first.
  virtual void Close() = 0;
};

}  // namespace terminal::gpio
