// The grant sequence: what the door does once someone may pass, whether a code was granted or a
// request-to-exit button was pressed.
//
//   Grant(loopCtx, durations, *enterOut, *confirmOut, *sensor);   // returns once it is over
#pragma once

#include "pkg/controller/controller.h"
#include "pkg/terminal/gpio/gpio.h"
#include "platform/context/context.h"

namespace controller {

// Pulses enterOut for d.enterWindow and listens on sensor for d.sensorWindow; a passage ends the
// enter pulse at once and pulses confirmOut for d.confirmPulse. Returns when the pulses are over,
// at once when enterOut cannot be switched on (an error entry), or when ctx ends.
void Grant(const platform::context::Context& ctx, const Durations& d, terminal::gpio::Pin& enterOut,
           terminal::gpio::Pin& confirmOut, terminal::gpio::Pin& sensor);

}  // namespace controller
