/*
 * Turns a Mode into termios settings for a Linux serial line and checks what the line actually
 * took. SpeedOf maps a bit rate to its speed constant, and ApplyMode builds a raw setting from the
 * mode. SameFraming compares the wanted setting with one read back after setting it, so framing
 * the line silently dropped shows up.
 */
#include "platform/serial/termios_linux.h"

namespace platform::serial::detail {

// Only the listed rates have constants; any other value, 0 and 12345 included, gives B0.
speed_t SpeedOf(int baudRate) {
  switch (baudRate) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return B0;
  }
}

namespace {
// Character size, parity and stop bits: ApplyMode clears them before setting them, and they are
// the only flag bits SameFraming compares.
constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
}

void ApplyMode(termios& t, const Mode& mode) {
  ::cfmakeraw(&t);
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  t.c_iflag |= IGNPAR;
  t.c_cflag &= ~(kFraming | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  switch (mode.dataBits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    // Any value other than 5, 6 or 7 gives eight bits.
    default:
      t.c_cflag |= CS8;
      break;
  }
  switch (mode.parity) {
    case Parity::None:
      break;
    case Parity::Odd:
      t.c_cflag |= PARENB | PARODD;
      break;
    case Parity::Even:
      t.c_cflag |= PARENB;
      break;
    // Stick parity: the parity bit is always 1 (mark) or always 0 (space).
    case Parity::Mark:
      t.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case Parity::Space:
      t.c_cflag |= PARENB | CMSPAR;
      break;
  }
  if (mode.stopBits == StopBits::Two) t.c_cflag |= CSTOPB;
  // With VMIN 1 and VTIME 0, a read blocks until at least one byte has arrived, then returns
  // whatever is there.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, SpeedOf(mode.baudRate));
  ::cfsetospeed(&t, SpeedOf(mode.baudRate));
}

bool SameFraming(const termios& want, const termios& got) {
  return (want.c_cflag & kFraming) == (got.c_cflag & kFraming) &&
         ::cfgetispeed(&want) == ::cfgetispeed(&got) && ::cfgetospeed(&want) == ::cfgetospeed(&got);
}

}  // namespace platform::serial::detail
