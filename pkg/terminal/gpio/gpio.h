// Numbered digital pins. The terminal's pins drive no hardware: switching one writes a trace
// entry, reading gives 0 and listening answers at once.
//
//   auto pins = gpio::New();
//   auto enter = (*pins)->AddOutput(66);
//   auto [pulse, cancel] = platform::context::WithTimeout(loopCtx, 4s);
//   enter->Blink(pulse);   // on now, off when pulse ends
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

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
  // 1 while ctx runs, 0 once it has ended; never waits.
  virtual platform::errors::Result<int> Listen(const platform::context::Context& ctx) = 0;
  virtual platform::errors::Result<int> Read() = 0;
  virtual platform::errors::Error TurnOff() = 0;
  virtual platform::errors::Error TurnOn() = 0;
  virtual platform::errors::Error Write(int level) = 0;
};

class Manager {
 public:
  // The pin registered under number, created and registered on first use. Inputs and outputs
  // share one numbering: AddInput(70) and AddOutput(70) give the same pin.
  std::shared_ptr<Pin> AddInput(int number);
  std::shared_ptr<Pin> AddOutput(int number);
  // The number of registered pins.
  std::size_t Count() const;
  // For a stopping process: drives every active pin inactive, with an info entry each, and keeps
  // every pin off from then on (switching one on fails), so that no door output outlives the
  // process half-way through a pulse. Returns how many pins were switched off.
  std::size_t Release();

 private:
  class pin;
  std::shared_ptr<pin> add(int number);

  mutable std::mutex mu_;
  std::map<int, std::shared_ptr<pin>> pins_;
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

// The process's pin manager, created on the first call; every call gives the same one.
platform::errors::Result<Manager*> New();

}  // namespace terminal::gpio
