// Door supervision of one side of the door, for doors wired with a contact (active while open)
// and a request-to-exit button. An opening while the side's enter output is on (a grant or a
// request to exit), or within a short grace after it went off, is authorised; one that outlasts
// the time allowed writes one warn entry "door held open". Any other opening writes one error
// entry "door forced". Either writes one warn entry "door closed" when the door shuts again. A
// press of the button releases the door as a grant would, without asking the events server.
//
//   DoorSupervisor entry(life, pins, kEntryDoorPins, {d.heldOpen, d.doorGrace},
//                        [&](const Context& ctx, gpio::Pin& enter) { Grant(ctx, d, enter, ...); });
//   auto enter = entry.Enter();   // the access loop pulses this one: its pulses authorise
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/observe/role.h"
#include "pkg/terminal/gpio/gpio.h"
#include "pkg/terminal/gpio/numbers.h"
#include "platform/context/context.h"

namespace controller {

// The pins of one side of the door.
struct DoorPins {
  observe::Role side;
  int contact;      // input: active while the door is open
  int exitRequest;  // input: active while the request-to-exit button is pressed
  int enter;        // output: releases the door
};

inline constexpr DoorPins kEntryDoorPins{observe::Role::Entry, terminal::gpio::kEntryDoor,
                                         terminal::gpio::kEntryExitRequest,
                                         terminal::gpio::kEntryEnter};
inline constexpr DoorPins kExitDoorPins{observe::Role::Exit, terminal::gpio::kExitDoor,
                                        terminal::gpio::kExitExitRequest,
                                        terminal::gpio::kExitEnter};

struct DoorTimes {
  std::chrono::milliseconds heldOpen{30000};  // after an authorised opening
  std::chrono::milliseconds grace{1000};      // after the enter output went off
};

class DoorSupervisor {
 public:
  // Runs the side's grant sequence on enter (Enter()'s pin) until it is over or ctx ends.
  using Release =
      std::function<void(const platform::context::Context& ctx, terminal::gpio::Pin& enter)>;

  // Whether pins maps the side's contact or button: without either there is nothing to watch.
  static bool Wanted(const terminal::gpio::Manager& pins, const DoorPins& p);

  // Watches the contact and the button, those of them that pins maps, until destroyed or life
  // ends; life is also the parent of every release. With the contact, the door's state is
  // reported (observe::DoorState) from now on; a door already open counts as an authorised
  // opening that begins now.
  DoorSupervisor(const platform::context::Context& life, terminal::gpio::Manager* pins, DoorPins p,
                 DoorTimes t, Release release);
  // Ends a release under way and stops watching.
  ~DoorSupervisor();
  DoorSupervisor(const DoorSupervisor&) = delete;
  DoorSupervisor& operator=(const DoorSupervisor&) = delete;

  // The side's enter output as whoever releases the door must pulse it (Blink): a pulse of this
  // pin authorises the openings during it and for the grace after it.
  std::shared_ptr<terminal::gpio::Pin> Enter() const { return enter_; }

 private:
  struct core;
  class watchedOutput;

  std::shared_ptr<core> core_;
  platform::context::CancelFunc end_;
  std::shared_ptr<terminal::gpio::Pin> enter_;
  std::thread releaser_;
};

}  // namespace controller
