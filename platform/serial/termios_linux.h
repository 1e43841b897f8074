// Line settings as termios holds them. Internal to the port; separate so that every combination
// can be checked, including those a pseudo-terminal will not take.
#pragma once

#include <termios.h>

#include "platform/serial/port.h"

namespace platform::serial::detail {

// The termios speed of a baud rate; B0 when termios has none for it.
speed_t SpeedOf(int baudRate);

// Makes t a raw line (every byte passes untouched, no echo, no signals, no flow control, modem
// status ignored) with the mode's speed, character size, parity and stop bits. The mode must be
// valid.
void ApplyMode(termios& t, const Mode& mode);

// Whether got carries the speed and framing of want. Some drivers drop settings they cannot do
// and still report success.
bool SameFraming(const termios& want, const termios& got);

}  // namespace platform::serial::detail
