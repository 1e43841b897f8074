// Line settings as a Windows DCB holds them. Internal to the port; separate so that every
// combination can be checked without a port.
#pragma once

#include <windows.h>

#include "platform/serial/port.h"

namespace platform::serial::detail {

// Makes d a raw line (binary, no flow control of either kind, no error characters, line errors
// do not stop reads, DTR and RTS raised) with the mode's speed, character size, parity and stop
// bits. The mode must be valid.
void ApplyMode(DCB& d, const Mode& mode);

// Whether got carries the speed and framing of want. Some drivers drop settings they cannot do
// and still report success.
bool SameFraming(const DCB& want, const DCB& got);

}  // namespace platform::serial::detail
