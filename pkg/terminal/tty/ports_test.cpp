#include "pkg/terminal/tty/ports.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/serial/errors.h"
#include "platform/serial/testing/pty.h"
#include "tests/support/log_capture.h"

namespace {

namespace tty = terminal::tty;
namespace errors = platform::errors;
namespace serial = platform::serial;
namespace fs = std::filesystem;
using serial::testing::Pty;

// A fixed list of ttys, or a failure.
class FakeTtys : public serial::TtySource {
 public:
  errors::Result<std::vector<serial::TtyDevice>> TtyDevices() override {
    if (fail) return errors::Fail(fail);
    return ttys;
  }
  std::vector<serial::TtyDevice> ttys;
  errors::Error fail;
};

serial::TtyDevice usbTty(const std::string& node, std::string vid, std::string pid,
                         std::string serialNo) {
  serial::TtyDevice t;
  t.devnode = node;
  t.sysname = fs::path(node).filename().string();
  t.hardware = true;
  t.usb = true;
  t.idVendor = std::move(vid);
  t.idProduct = std::move(pid);
  t.serial = std::move(serialNo);
  t.product = "Scanner " + t.serial;
  return t;
}

serial::TtyDevice plainTty(const std::string& node) {
  serial::TtyDevice t;
  t.devnode = node;
  t.sysname = fs::path(node).filename().string();
  t.hardware = true;
  return t;
}

class ReaderPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ports_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Two USB readers on pseudo-terminals, listed by udev out of order, a serial line that is not
    // USB, and a tty without a line behind it.
    src.ttys = {usbTty(acm1.Name(), "067B", "2303", "B"), plainTty(uart.Name()),
                usbTty(acm0.Name(), "0483", "5740", "A")};
    serial::TtyDevice vt = plainTty("/dev/tty1");
    vt.hardware = false;
    src.ttys.push_back(vt);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string link(const std::string& name, const std::string& target) {
    fs::path p = dir / name;
    fs::create_symlink(target, p);
    return p.string();
  }

  static std::vector<std::string> names(const std::vector<serial::PortDetails>& ports) {
    std::vector<std::string> out;
    for (const auto& p : ports) out.push_back(p.name);
    return out;
  }

  testsupport::ScopedLogCapture logs;
  Pty acm0, acm1, uart, extra;
  FakeTtys src;
  fs::path dir;
};

TEST_F(ReaderPortsTest, OnlyUSBPortsWithoutAList) {
  auto ports = tty::ListReaderPorts(src, {});
  ASSERT_TRUE(ports) << ports.error().Text();
  // Natural order of the names, whatever order udev gave.
  std::vector<std::string> want = {acm0.Name(), acm1.Name()};
  std::sort(want.begin(), want.end(),
            [](auto& a, auto& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; });
  EXPECT_EQ(names(*ports), want);
  for (const auto& p : *ports) {
    EXPECT_TRUE(p.isUSB);
    if (p.name == acm1.Name()) {
      EXPECT_EQ(p.vid, "067b");
      EXPECT_EQ(p.pid, "2303");
      EXPECT_EQ(p.serialNumber, "B");
    }
  }
}

TEST_F(ReaderPortsTest, ListedPortsFollowTheUSBOnes) {
  std::string byID = link("usb-Scanner_B-if00", acm1.Name());
  std::string uartLink = link("uart", uart.Name());
  auto ports = tty::ListReaderPorts(
      src, {extra.Name(), (dir / "gone").string(), byID, uartLink, acm1.Name(), ""});
  ASSERT_TRUE(ports) << ports.error().Text();

  ASSERT_EQ(ports->size(), 4u);
  // The by-id link takes the USB port's place, under its own name, with the USB details.
  auto usb = std::find_if(ports->begin(), ports->begin() + 2,
                          [&](const serial::PortDetails& p) { return p.name == byID; });
  ASSERT_NE(usb, ports->begin() + 2) << "link not in the USB part of the list";
  EXPECT_TRUE(usb->isUSB);
  EXPECT_EQ(usb->vid, "067b");
  EXPECT_EQ(usb->pid, "2303");
  EXPECT_EQ(usb->serialNumber, "B");
  EXPECT_EQ(usb->product, "Scanner B");
  auto other = usb == ports->begin() ? ports->begin() + 1 : ports->begin();
  EXPECT_EQ(other->name, acm0.Name());

  // Then the others, in listed order: a pseudo-terminal udev does not know, without USB details;
  // a link to a serial line that udev knows, with that line's details.
  EXPECT_EQ((*ports)[2].name, extra.Name());
  EXPECT_FALSE((*ports)[2].isUSB);
  EXPECT_EQ((*ports)[2].vid, "");
  EXPECT_EQ((*ports)[2].pid, "");
  EXPECT_EQ((*ports)[2].product, fs::path(extra.Name()).filename().string());
  EXPECT_EQ((*ports)[3].name, uartLink);
  EXPECT_EQ((*ports)[3].product, fs::path(uart.Name()).filename().string());

  // The missing path and the second listing of the USB port are left out, each with a warning.
  std::vector<std::string> warned;
  for (const auto& e : logs.capture->Entries()) {
    if (e.level == platform::log::Level::Warn) warned.push_back(e.Field("port"));
  }
  EXPECT_EQ(warned, (std::vector<std::string>{(dir / "gone").string(), acm1.Name()}));
}

TEST_F(ReaderPortsTest, EnumerationFailure) {
  src.fail = errors::New("no sysfs");
  auto ports = tty::ListReaderPorts(src, {extra.Name()});
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().Text(), "Could not enumerate serial ports: no sysfs");
  EXPECT_TRUE(serial::HasCode(ports.error(), serial::ErrorCode::ErrorEnumeratingPorts));
}

}  // namespace
