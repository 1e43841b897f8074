#include "platform/serial/port.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/serial/errors.h"
#include "platform/serial/testing/pty.h"

namespace {

namespace errors = platform::errors;
namespace serial = platform::serial;
using serial::ErrorCode;
using serial::testing::Pty;
using namespace std::chrono_literals;

termios settingsOf(const Pty& pty) {
  termios t{};
  EXPECT_EQ(::tcgetattr(pty.Line(), &t), 0);
  return t;
}

int codeOf(const errors::Error& err) {
  auto* pe = errors::As<serial::PortError>(err);
  return pe ? static_cast<int>(pe->Code()) : -1;
}

// Reads once on another task, so that a read that never ends fails the test instead of hanging it.
std::future<errors::Result<std::string>> readAsync(serial::Port& port) {
  return std::async(std::launch::async, [&port]() -> errors::Result<std::string> {
    char buf[64];
    auto n = port.Read(buf);
    if (!n) return errors::Fail(n.error());
    return std::string(buf, *n);
  });
}

TEST(PortTest, OpenMakesTheLineRaw) {
  // Pseudo-terminals take speed and stop bits but not every character size or parity; those are
  // covered by the termios tests.
  struct Case {
    serial::Mode mode;
    speed_t speed;
    bool twoStopBits;
  } cases[] = {
      {{}, B9600, false},
      {{115200, 8, serial::Parity::None, serial::StopBits::Two}, B115200, true},
      {{57600}, B57600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.baudRate);
    Pty pty;
    // Start from a cooked line with flow control on, as a fresh terminal may be.
    termios before = settingsOf(pty);
    before.c_cflag |= CRTSCTS | CSTOPB;
    before.c_iflag |= IXON | IXOFF | ICRNL;
    ASSERT_EQ(::tcsetattr(pty.Line(), TCSANOW, &before), 0);

    auto port = serial::Open(pty.Name(), c.mode);
    ASSERT_TRUE(port) << port.error().Text();
    termios t = settingsOf(pty);
    EXPECT_EQ(::cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & PARENB, 0u);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u) << "hardware flow control left on";
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u) << "software flow control left on";
    // Raw: bytes arrive as sent, line ends included.
    EXPECT_EQ(t.c_iflag & ICRNL, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  }
}

TEST(PortTest, SettingsTheLineDoesNotTakeAreRefused) {
  Pty pty;
  termios before = settingsOf(pty);
  serial::Mode sevenEven{115200, 7, serial::Parity::Even, serial::StopBits::One};
  auto port = serial::Open(pty.Name(), sevenEven);
  termios after = settingsOf(pty);
  if (port) {
    // A kernel whose pseudo-terminals do take them: then they must really be set.
    EXPECT_EQ(after.c_cflag & (CSIZE | PARENB), static_cast<tcflag_t>(CS7 | PARENB));
    return;
  }
  EXPECT_EQ(codeOf(port.error()), static_cast<int>(ErrorCode::InvalidSerialPort))
      << port.error().Text();
  EXPECT_EQ(port.error().Text().rfind("Invalid serial port: ", 0), 0u) << port.error().Text();
  // Put back as found, and free.
  EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  int excl = 1;
  ASSERT_EQ(::ioctl(pty.Line(), TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0);
  EXPECT_TRUE(serial::Open(pty.Name()));
}

TEST(PortTest, OpenFailures) {
  auto dir = std::filesystem::temp_directory_path() / ("serial_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "plain") << "not a tty";

  Pty pty;
  auto held = serial::Open(pty.Name());
  ASSERT_TRUE(held) << held.error().Text();
  Pty spare;
  termios spareBefore = settingsOf(spare);

  struct Case {
    const char* what;
    std::string path;
    serial::Mode mode;
    ErrorCode code;
    const char* text;  // exact text, or empty when the cause is the system's
  } cases[] = {
      {"missing", (dir / "ttyNONE").string(), {}, ErrorCode::PortNotFound, "Serial port not found"},
      {"held", pty.Name(), {115200}, ErrorCode::PortBusy, "Serial port busy"},
      {"plain file", (dir / "plain").string(), {}, ErrorCode::InvalidSerialPort, ""},
      {"folder", dir.string(), {}, ErrorCode::InvalidSerialPort, ""},
      {"speed",
       spare.Name(),
       {12345},
       ErrorCode::InvalidSpeed,
       "Port speed invalid or not supported"},
      {"speed zero",
       spare.Name(),
       {0},
       ErrorCode::InvalidSpeed,
       "Port speed invalid or not supported"},
      {"data bits",
       spare.Name(),
       {9600, 9},
       ErrorCode::InvalidDataBits,
       "Port data bits invalid or not supported"},
      {"parity",
       spare.Name(),
       {9600, 8, static_cast<serial::Parity>(5)},
       ErrorCode::InvalidParity,
       "Port parity invalid or not supported"},
      {"stop bits",
       spare.Name(),
       {9600, 8, serial::Parity::None, serial::StopBits::OnePointFive},
       ErrorCode::InvalidStopBits,
       "Port stop bits invalid or not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto port = serial::Open(c.path, c.mode);
    ASSERT_FALSE(port);
    EXPECT_EQ(codeOf(port.error()), static_cast<int>(c.code)) << port.error().Text();
    if (*c.text) {
      EXPECT_EQ(port.error().Text(), c.text);
    }
  }
  // Refused settings leave the line as it was and the port free.
  termios spareAfter = settingsOf(spare);
  EXPECT_EQ(spareAfter.c_lflag, spareBefore.c_lflag);
  EXPECT_EQ(::cfgetospeed(&spareAfter), ::cfgetospeed(&spareBefore));
  EXPECT_TRUE(serial::Open(spare.Name()));
  // The holder's settings survive the refused open.
  termios heldAfter = settingsOf(pty);
  EXPECT_EQ(::cfgetospeed(&heldAfter), B9600);
  std::filesystem::remove_all(dir);
}

TEST(PortTest, ExclusiveUntilClosed) {
  Pty pty;
  auto first = serial::Open(pty.Name());
  ASSERT_TRUE(first) << first.error().Text();
  int excl = 0;
  ASSERT_EQ(::ioctl(pty.Line(), TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 1);
  EXPECT_EQ(codeOf(serial::Open(pty.Name()).error()), static_cast<int>(ErrorCode::PortBusy));

  EXPECT_FALSE((*first)->Close());
  ASSERT_EQ(::ioctl(pty.Line(), TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0) << "exclusive flag left on the line after close";
  // Reconnecting to a line that stayed open on the other side works.
  auto again = serial::Open(pty.Name());
  ASSERT_TRUE(again) << again.error().Text();
}

TEST(PortTest, ReadGivesWhatArrived) {
  Pty pty;
  auto port = serial::Open(pty.Name());
  ASSERT_TRUE(port) << port.error().Text();

  // A read waiting before the bytes come.
  auto pending = readAsync(**port);
  pty.Send("ABC\r\n");
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "ABC\r\n");

  // More than the buffer holds comes in several reads, nothing lost, line ends untouched.
  const std::string sent("0123456789\r\n\0\xff\0", 15);
  pty.Send(sent);
  ASSERT_TRUE(pty.WaitQueued(static_cast<int>(sent.size())));
  std::string all;
  char small[4];
  while (all.size() < sent.size()) {
    auto n = (*port)->Read(small);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u);
    ASSERT_LE(*n, sizeof small);
    all.append(small, *n);
  }
  EXPECT_EQ(all, sent);
}

TEST(PortTest, CloseFromAnotherTaskEndsAWaitingRead) {
  // Several delays so that the close lands before, at and after the read starts waiting.
  for (auto delay : {0ms, 1ms, 30ms}) {
    SCOPED_TRACE(delay.count());
    Pty pty;
    auto port = serial::Open(pty.Name());
    ASSERT_TRUE(port) << port.error().Text();
    auto pending = readAsync(**port);
    std::this_thread::sleep_for(delay);
    EXPECT_FALSE((*port)->Close());
    if (pending.wait_for(10s) != std::future_status::ready) {
      pty.CloseDevice();  // unblock it so the test ends
      FAIL() << "read still waiting after close";
    }
    auto got = pending.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "Port has been closed");
    EXPECT_TRUE(serial::HasCode(got.error(), ErrorCode::PortClosed));

    // The port stays closed, and closing again is harmless.
    char buf[4];
    auto again = (*port)->Read(buf);
    ASSERT_FALSE(again);
    EXPECT_TRUE(serial::HasCode(again.error(), ErrorCode::PortClosed));
    EXPECT_TRUE(serial::HasCode((*port)->ResetInputBuffer(), ErrorCode::PortClosed));
    EXPECT_FALSE((*port)->Close());
    // The descriptor is really gone: the line can be opened again.
    EXPECT_TRUE(serial::Open(pty.Name()));
  }
}

TEST(PortTest, UnpluggedDeviceEndsTheReadAsClosed) {
  Pty pty;
  auto port = serial::Open(pty.Name());
  ASSERT_TRUE(port) << port.error().Text();
  pty.Send("AB");
  ASSERT_TRUE(pty.WaitQueued(2));
  char buf[16];
  auto first = (*port)->Read(buf);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(std::string(buf, *first), "AB");

  auto pending = readAsync(**port);
  std::this_thread::sleep_for(10ms);
  pty.CloseDevice();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(serial::HasCode(got.error(), ErrorCode::PortClosed)) << got.error().Text();
  EXPECT_NE(got.error().Text().find("device disconnected"), std::string::npos)
      << got.error().Text();
  // Every further read fails the same way rather than giving empty data.
  auto next = (*port)->Read(buf);
  ASSERT_FALSE(next);
  EXPECT_TRUE(serial::HasCode(next.error(), ErrorCode::PortClosed));
  EXPECT_FALSE((*port)->Close());
}

TEST(PortTest, ResetInputBufferDropsWhatWaits) {
  Pty pty;
  auto port = serial::Open(pty.Name());
  ASSERT_TRUE(port) << port.error().Text();
  pty.Send("OLD\r\n");
  ASSERT_TRUE(pty.WaitQueued(5));
  EXPECT_FALSE((*port)->ResetInputBuffer());
  EXPECT_EQ(pty.Queued(), 0);
  pty.Send("NEW\n");
  ASSERT_TRUE(pty.WaitQueued(4));
  char buf[16];
  auto n = (*port)->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "NEW\n");
}

}  // namespace
