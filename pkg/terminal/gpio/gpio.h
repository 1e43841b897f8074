// Numbered digital pins. By default ([pins] driver "log") the pins drive no hardware: switching
// one writes a trace entry, reading gives 0 and listening answers at once. With a hardware driver
// (driver.h) each mapped pin also moves its line: outputs switch, Read gives the input's level and
// Listen waits for the input's active edge; unmapped pins stay log-only.
//
//   auto pins = gpio::New();
//   auto enter = (*pins)->AddOutput(66);
//   auto [pulse, cancel] = platform::context::WithTimeout(loopCtx, 4s);
//   enter->Blink(pulse);   // on now, off when pulse ends
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/terminal/gpio/driver.h"
#include "pkg/terminal/gpio/settings.h"

#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/errors/result.h"

namespace terminal::gpio {

// "inactive" for 0, "active" for 1, empty for any other level.
const char* LevelName(int level);

class Pin {
 public:
  virtual ~Pin() = default;
  // One pulse: on now, off once ctx has ended. Returns at once.
  virtual platform::errors::Error Blink(const platform::context::Context& ctx) = 0;
  // Log-only: 1 while ctx runs, 0 once it has ended; never waits. A mapped input: waits for its
  // active edge (1) until ctx ends (0).
  virtual platform::errors::Result<int> Listen(const platform::context::Context& ctx) = 0;
  virtual platform::errors::Result<int> Read() = 0;
  virtual platform::errors::Error TurnOff() = 0;
  virtual platform::errors::Error TurnOn() = 0;
  virtual platform::errors::Error Write(int level) = 0;
};

class Manager {
 public:
  // Log-only pins.
  Manager();
  // Pins on hardware: the numbers in lines move their lines through driver, any other number is
  // log-only. Nothing reaches the hardware before Open.
  Manager(std::unique_ptr<Driver> driver, std::vector<Line> lines);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Hardware: opens the driver, which drives every mapped output inactive before anything else,
  // and writes one warn entry per pin the access loop needs that the map lacks. Log-only: nothing.
  platform::errors::Error Open();
  // Whether number moves a line.
  bool Mapped(int number) const;
  // Whether a hardware driver is in use.
  bool Hardware() const { return driver_ != nullptr; }
  // Calls changed(level) from the driver's task whenever the mapped input number changes, with
  // its logical level (1 active). False when number is not a mapped input.
  bool Subscribe(int number, std::function<void(int level)> changed);
  // The pin registered under number, created and registered on first use. Inputs and outputs
  // share one numbering: AddInput(70) and AddOutput(70) give the same pin.
  std::shared_ptr<Pin> AddInput(int number);
  std::shared_ptr<Pin> AddOutput(int number);
  // The number of registered pins.
  std::size_t Count() const;
  // For a stopping process: drives every active pin inactive, with an info entry each, and keeps
  // every pin off from then on (switching one on fails), so that no door output outlives the
  // process half-way through a pulse. With hardware, every mapped output is driven inactive
  // whatever it was last set to, and the driver is closed. Returns how many pins were switched
  // off.
  std::size_t Release();

 private:
  class pin;
  struct input;
  std::shared_ptr<pin> add(int number);
  void changed(int number, bool high);

  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<pin>> pins_;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Driver> driver_;
  std::map<int, Line> lines_;
  // Mapped inputs, by number: their level and who waits on them. Filled at construction.
  std::map<int, std::shared_ptr<input>> inputs_;
};

// Sets the process's pin manager up from the settings before its first use: for a hardware
// driver the driver is made and opened (every mapped output inactive) at once. An error is kept
// and given by New. Only the first call counts; New without it gives log-only pins.
platform::errors::Error Configure(const PinSettings& settings);

// The process's pin manager, created on the first call; every call gives the same one. Gives the
// error of a driver that Configure could not open.
platform::errors::Result<Manager*> New();

// The driver the settings name; nullptr for "log".
platform::errors::Result<std::unique_ptr<Driver>> NewDriver(const PinSettings& settings);

}  // namespace terminal::gpio
