#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/serial/dcb_windows.h"
#include "platform/serial/errors.h"
#include "platform/serial/port.h"
#include "platform/windows/wide.h"
#include "tests/support/pty.h"

namespace {

namespace errors = platform::errors;
namespace serial = platform::serial;
using serial::ErrorCode;
using serial::Parity;
using serial::StopBits;
using namespace std::chrono_literals;

int codeOf(const errors::Error& err) {
  auto* pe = errors::As<serial::PortError>(err);
  return pe ? static_cast<int>(pe->Code()) : -1;
}

// A line as another program may leave it: flow control of both kinds, error characters, reads
// stopped by line errors, DTR and RTS handshaking.
DCB cooked() {
  DCB d{};
  d.DCBlength = sizeof d;
  d.BaudRate = 38400;
  d.ByteSize = 7;
  d.Parity = ODDPARITY;
  d.StopBits = TWOSTOPBITS;
  d.fBinary = FALSE;
  d.fParity = TRUE;
  d.fOutxCtsFlow = TRUE;
  d.fOutxDsrFlow = TRUE;
  d.fDtrControl = DTR_CONTROL_HANDSHAKE;
  d.fDsrSensitivity = TRUE;
  d.fOutX = TRUE;
  d.fInX = TRUE;
  d.fErrorChar = TRUE;
  d.fNull = TRUE;
  d.fRtsControl = RTS_CONTROL_HANDSHAKE;
  d.fAbortOnError = TRUE;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  return d;
}

TEST(ApplyModeTest, FramingOfEveryMode) {
  struct Case {
    serial::Mode mode;
    BYTE parity;
    BYTE stopBits;
  } cases[] = {
      {{}, NOPARITY, ONESTOPBIT},
      {{115200, 7, Parity::Even, StopBits::Two}, EVENPARITY, TWOSTOPBITS},
      {{4800, 5, Parity::Odd, StopBits::One}, ODDPARITY, ONESTOPBIT},
      {{19200, 6, Parity::Mark, StopBits::One}, MARKPARITY, ONESTOPBIT},
      {{50, 8, Parity::Space, StopBits::Two}, SPACEPARITY, TWOSTOPBITS},
      {{4000000, 8, Parity::None, StopBits::One}, NOPARITY, ONESTOPBIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.baudRate);
    DCB d = cooked();
    serial::detail::ApplyMode(d, c.mode);
    EXPECT_EQ(d.BaudRate, static_cast<DWORD>(c.mode.baudRate));
    EXPECT_EQ(d.ByteSize, c.mode.dataBits);
    EXPECT_EQ(d.Parity, c.parity);
    EXPECT_EQ(d.StopBits, c.stopBits);
    EXPECT_EQ(d.fParity != 0, c.mode.parity != Parity::None);
    // Raw whatever the mode: no flow control, nothing replaced or dropped, DTR and RTS up.
    EXPECT_TRUE(d.fBinary);
    EXPECT_FALSE(d.fOutxCtsFlow) << "hardware flow control left on";
    EXPECT_FALSE(d.fOutxDsrFlow);
    EXPECT_FALSE(d.fDsrSensitivity);
    EXPECT_FALSE(d.fOutX) << "software flow control left on";
    EXPECT_FALSE(d.fInX) << "software flow control left on";
    EXPECT_FALSE(d.fErrorChar);
    EXPECT_FALSE(d.fNull);
    EXPECT_FALSE(d.fAbortOnError);
    EXPECT_EQ(d.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(d.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    EXPECT_EQ(d.DCBlength, sizeof d);
    EXPECT_TRUE(serial::detail::SameFraming(d, d));
  }
}

TEST(ApplyModeTest, SameFramingNoticesDroppedSettings) {
  DCB want = cooked();
  serial::detail::ApplyMode(want, {115200, 7, Parity::Even, StopBits::Two});
  struct Case {
    const char* what;
    void (*change)(DCB&);
    bool same;
  } cases[] = {
      {"identical", [](DCB&) {}, true},
      {"flow control differs", [](DCB& d) { d.fOutX = TRUE; }, true},
      {"parity dropped", [](DCB& d) { d.Parity = NOPARITY; }, false},
      {"size forced to 8", [](DCB& d) { d.ByteSize = 8; }, false},
      {"stop bits dropped", [](DCB& d) { d.StopBits = ONESTOPBIT; }, false},
      {"speed not taken", [](DCB& d) { d.BaudRate = 9600; }, false},
  };
  for (const auto& c : cases) {
    DCB got = want;
    c.change(got);
    EXPECT_EQ(serial::detail::SameFraming(want, got), c.same) << c.what;
  }
}

// A folder of this test's own under the system's temporary folder, removed at the end.
struct Folder {
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("port_windows_test." + std::to_string(::GetCurrentProcessId()));
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TEST(PortTest, OpenFailures) {
  Folder tmp;
  auto plain = tmp.path / "plain";
  auto held = tmp.path / "held";
  std::ofstream(plain) << "not a line";
  std::ofstream(held) << "held";
  // Held the way Open holds a port: shared with nobody.
  HANDLE holder = ::CreateFileW(held.wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);

  struct Case {
    const char* what;
    std::string name;
    serial::Mode mode;
    ErrorCode code;
    const char* text;  // exact text, or empty when the cause is the system's
  } cases[] = {
      {"missing port", "COM250", {}, ErrorCode::PortNotFound, "Serial port not found"},
      {"missing folder",
       (tmp.path / "none" / "COM1").string(),
       {},
       ErrorCode::PortNotFound,
       "Serial port not found"},
      {"held", held.string(), {}, ErrorCode::PortBusy, "Serial port busy"},
      {"plain file", plain.string(), {}, ErrorCode::InvalidSerialPort, ""},
      // Settings are checked before the port is looked for: the port does not exist either.
      {"speed", "COM250", {12345}, ErrorCode::InvalidSpeed, "Port speed invalid or not supported"},
      {"data bits",
       "COM250",
       {9600, 9},
       ErrorCode::InvalidDataBits,
       "Port data bits invalid or not supported"},
      {"parity",
       "COM250",
       {9600, 8, static_cast<Parity>(5)},
       ErrorCode::InvalidParity,
       "Port parity invalid or not supported"},
      {"stop bits",
       "COM250",
       {9600, 8, Parity::None, StopBits::OnePointFive},
       ErrorCode::InvalidStopBits,
       "Port stop bits invalid or not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto port = serial::Open(c.name, c.mode);
    ASSERT_FALSE(port);
    EXPECT_EQ(codeOf(port.error()), static_cast<int>(c.code)) << port.error().Text();
    if (*c.text) {
      EXPECT_EQ(port.error().Text(), c.text);
    } else {
      // The system's reason follows the code's text.
      EXPECT_TRUE(port.error().Text().starts_with("Invalid serial port: ")) << port.error().Text();
    }
  }
  ::CloseHandle(holder);
  // The refused file was let go: a file still open cannot be removed.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::remove(plain, ec)) << ec.message();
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

class WineLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pty.Name().empty()) GTEST_SKIP() << "no pseudo-terminal from the Linux side of Wine";
    auto p = serial::Open(pty.Name());
    ASSERT_TRUE(p) << p.error().Text();
    port = std::move(*p);
  }
  testsupport::Pty pty;
  std::unique_ptr<serial::Port> port;
};

TEST_F(WineLineTest, ReadGivesWhatArrived) {
  // A read waiting before the bytes come.
  auto pending = readAsync(*port);
  ASSERT_TRUE(pty.Send("ABC\r\n"));
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto got = pending.get();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "ABC\r\n");

  // More than the buffer holds comes in several reads, nothing lost, line ends untouched.
  const std::string sent("0123456789\r\n\0\xff\0\x11\x13", 17);
  ASSERT_TRUE(pty.Send(sent, true));
  std::string all;
  char small[4];
  while (all.size() < sent.size()) {
    auto n = port->Read(small);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u);
    ASSERT_LE(*n, sizeof small);
    all.append(small, *n);
  }
  EXPECT_EQ(all, sent);
}

TEST_F(WineLineTest, CloseFromAnotherTaskEndsAWaitingRead) {
  // Several delays so that the close lands before, at and after the read starts waiting.
  for (auto delay : {0ms, 1ms, 30ms}) {
    SCOPED_TRACE(delay.count());
    auto p = port ? std::move(port) : serial::Open(pty.Name()).value_or(nullptr);
    ASSERT_TRUE(p);
    auto pending = readAsync(*p);
    std::this_thread::sleep_for(delay);
    EXPECT_FALSE(p->Close());
    if (pending.wait_for(10s) != std::future_status::ready) {
      pty.Unplug();  // unblock it so the test ends
      FAIL() << "read still waiting after close";
    }
    auto got = pending.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "Port has been closed");

    // The port stays closed, and closing again is harmless.
    char buf[4];
    auto again = p->Read(buf);
    ASSERT_FALSE(again);
    EXPECT_TRUE(serial::HasCode(again.error(), ErrorCode::PortClosed));
    EXPECT_TRUE(serial::HasCode(p->ResetInputBuffer(), ErrorCode::PortClosed));
    EXPECT_FALSE(p->Close());
  }
  // The handle is really gone: the line can be opened again.
  EXPECT_TRUE(serial::Open(pty.Name()));
}

TEST_F(WineLineTest, ResetInputBufferDropsWhatWaits) {
  ASSERT_TRUE(pty.Send("OLD\r\n", true));
  EXPECT_FALSE(port->ResetInputBuffer());
  ASSERT_TRUE(pty.Send("NEW\n", true));
  char buf[16];
  auto n = port->Read(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string(buf, *n), "NEW\n");
}

TEST_F(WineLineTest, UnpluggedDeviceEndsTheRead) {
  auto pending = readAsync(*port);
  std::this_thread::sleep_for(10ms);
  pty.Unplug();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "read still waiting after unplug";
  auto got = pending.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(serial::HasCode(got.error(), ErrorCode::PortClosed)) << got.error().Text();
  EXPECT_NE(got.error().Text().find("device disconnected"), std::string::npos)
      << got.error().Text();
  // Every further read fails the same way rather than giving empty data.
  char buf[16];
  auto next = port->Read(buf);
  ASSERT_FALSE(next);
  EXPECT_TRUE(serial::HasCode(next.error(), ErrorCode::PortClosed)) << next.error().Text();
  EXPECT_FALSE(port->Close());
}

}  // namespace
