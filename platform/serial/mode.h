// The line settings a port takes, the same on every system: a reader configured on one system
// opens alike on the other. Internal to the port.
#pragma once

#include "platform/errors/errors.h"
#include "platform/serial/port.h"

namespace platform::serial::detail {

// The baud rates a port may be opened with: those termios names.
inline constexpr int kSpeeds[] = {
    50,     75,     110,     134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,    19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

// The port error (InvalidSpeed .. InvalidStopBits) of the first setting out of range; none when
// the mode is valid.
errors::Error Validate(const Mode& mode);

}  // namespace platform::serial::detail
