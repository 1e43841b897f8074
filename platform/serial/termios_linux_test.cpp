#include "platform/serial/termios_linux.h"

#include <gtest/gtest.h>

#include "platform/serial/mode.h"

namespace {

namespace serial = platform::serial;
using serial::Parity;
using serial::StopBits;

// A line as a login terminal leaves it: canonical, echoing, translating, with flow control.
termios cooked() {
  termios t{};
  t.c_iflag = ICRNL | IXON | IXOFF | INPCK | ISTRIP | BRKINT;
  t.c_oflag = OPOST | ONLCR;
  t.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  t.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  ::cfsetispeed(&t, B38400);
  ::cfsetospeed(&t, B38400);
  return t;
}

TEST(ApplyModeTest, FramingOfEveryMode) {
  struct Case {
    serial::Mode mode;
    speed_t speed;
    tcflag_t framing;  // the bits of CSIZE, PARENB, PARODD, CMSPAR, CSTOPB that must be set
  } cases[] = {
      {{}, B9600, CS8},
      {{115200, 7, Parity::Even, StopBits::Two}, B115200, CS7 | PARENB | CSTOPB},
      {{4800, 5, Parity::Odd, StopBits::One}, B4800, CS5 | PARENB | PARODD},
      {{19200, 6, Parity::Mark, StopBits::One}, B19200, CS6 | PARENB | PARODD | CMSPAR},
      {{50, 8, Parity::Space, StopBits::Two}, B50, CS8 | PARENB | CMSPAR | CSTOPB},
      {{4000000, 8, Parity::None, StopBits::One}, B4000000, CS8},
  };
  constexpr tcflag_t framingBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.baudRate);
    termios t = cooked();
    serial::detail::ApplyMode(t, c.mode);
    EXPECT_EQ(::cfgetispeed(&t), c.speed);
    EXPECT_EQ(::cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & framingBits, c.framing);
    // Raw whatever the mode: no flow control, no translation, no echo, reads wait for a byte.
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

TEST(ApplyModeTest, SpeedsTermiosLacks) {
  for (int baud : {0, -9600, 1, 9601, 14400, 128000, 5000000})
    EXPECT_EQ(serial::detail::SpeedOf(baud), B0) << baud;
}

// Every speed a port accepts must reach the line, not become B0 (hang up).
TEST(ApplyModeTest, EveryAcceptedSpeedHasATermiosSpeed) {
  for (int baud : serial::detail::kSpeeds) EXPECT_NE(serial::detail::SpeedOf(baud), B0) << baud;
}

TEST(ApplyModeTest, SameFramingNoticesDroppedSettings) {
  termios want = cooked();
  serial::detail::ApplyMode(want, {115200, 7, Parity::Even, StopBits::Two});
  struct Case {
    const char* what;
    tcflag_t clear;
    tcflag_t set;
    speed_t speed;
    bool same;
  } cases[] = {
      {"identical", 0, 0, B115200, true},
      {"other flags differ", 0, HUPCL, B115200, true},
      {"parity dropped", PARENB, 0, B115200, false},
      {"size forced to 8", CSIZE, CS8, B115200, false},
      {"stop bits dropped", CSTOPB, 0, B115200, false},
      {"speed not taken", 0, 0, B9600, false},
  };
  for (const auto& c : cases) {
    termios got = want;
    got.c_cflag = (got.c_cflag & ~c.clear) | c.set;
    ::cfsetispeed(&got, c.speed);
    ::cfsetospeed(&got, c.speed);
    EXPECT_EQ(serial::detail::SameFraming(want, got), c.same) << c.what;
  }
}

}  // namespace
