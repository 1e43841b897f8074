#include "platform/serial/enumerate.h"

#include <gtest/gtest.h>

#include "platform/serial/errors.h"

namespace {

namespace errors = platform::errors;
namespace serial = platform::serial;

class FakeSource : public serial::TtySource {
 public:
  explicit FakeSource(std::vector<serial::TtyDevice> ttys) : ttys_(std::move(ttys)) {}
  explicit FakeSource(errors::Error err) : err_(std::move(err)) {}
  errors::Result<std::vector<serial::TtyDevice>> TtyDevices() override {
    if (err_) return errors::Fail(err_);
    return ttys_;
  }

 private:
  std::vector<serial::TtyDevice> ttys_;
  errors::Error err_;
};

serial::TtyDevice usbTty(std::string sysname, std::string vid, std::string pid,
                         std::string serialNo, std::string product) {
  return {"/dev/" + sysname, sysname, true, true, vid, pid, serialNo, product};
}

serial::TtyDevice plainTty(std::string sysname, bool hardware = true) {
  return {"/dev/" + sysname, sysname, hardware, false, "", "", "", ""};
}

TEST(ListPortsTest, KeepsLinesAndReportsTheirUsbDetails) {
  FakeSource source({
      plainTty("tty0", false),  // virtual terminal
      plainTty("console", false),
      plainTty("ttyS1", false),                          // registered, no UART behind it
      {"", "ttyX", true, true, "0483", "5740", "", ""},  // no device node
      usbTty("ttyUSB10", "067B", "2303", "", "USB-Serial Controller"),
      usbTty("ttyACM0", "0483", "5740", "2051376B5650", "STM32 Virtual ComPort"),
      plainTty("ttyS0"),
      usbTty("ttyUSB2", "1a86", "7523", "", ""),
  });
  auto ports = serial::ListPorts(source);
  ASSERT_TRUE(ports) << ports.error().Text();

  struct Want {
    const char* name;
    bool usb;
    const char* vid;
    const char* pid;
    const char* serialNumber;
    const char* product;
  } want[] = {
      {"/dev/ttyACM0", true, "0483", "5740", "2051376B5650", "STM32 Virtual ComPort"},
      {"/dev/ttyS0", false, "", "", "", "ttyS0"},
      {"/dev/ttyUSB2", true, "1a86", "7523", "", "ttyUSB2"},
      {"/dev/ttyUSB10", true, "067b", "2303", "", "USB-Serial Controller"},
  };
  ASSERT_EQ(ports->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& p = (*ports)[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(p.name, want[i].name);
    EXPECT_EQ(p.isUSB, want[i].usb);
    EXPECT_EQ(p.vid, want[i].vid);
    EXPECT_EQ(p.pid, want[i].pid);
    EXPECT_EQ(p.serialNumber, want[i].serialNumber);
    EXPECT_EQ(p.product, want[i].product);
  }
}

TEST(ListPortsTest, NaturalOrderOfNames) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> want;
  } cases[] = {
      {{"ttyUSB10", "ttyUSB9", "ttyUSB1"}, {"ttyUSB1", "ttyUSB9", "ttyUSB10"}},
      {{"ttyUSB0", "ttyACM1", "ttyACM0"}, {"ttyACM0", "ttyACM1", "ttyUSB0"}},
      {{"ttyS010", "ttyS9", "ttyS"}, {"ttyS", "ttyS9", "ttyS010"}},
      {{"ttyA2b", "ttyA2a", "ttyA10"}, {"ttyA2a", "ttyA2b", "ttyA10"}},
  };
  for (const auto& c : cases) {
    std::vector<serial::TtyDevice> ttys;
    for (const auto& n : c.given) ttys.push_back(plainTty(n));
    FakeSource source(ttys);
    auto ports = serial::ListPorts(source);
    ASSERT_TRUE(ports);
    std::vector<std::string> got;
    for (const auto& p : *ports) got.push_back(p.product);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ListPortsTest, NoLinesIsAnEmptyList) {
  FakeSource source({plainTty("tty1", false), plainTty("ptmx", false)});
  auto ports = serial::ListPorts(source);
  ASSERT_TRUE(ports) << ports.error().Text();
  EXPECT_TRUE(ports->empty());
}

TEST(ListPortsTest, SourceFailureIsAnEnumerationError) {
  auto cause = errors::New("udev scan: Permission denied");
  FakeSource source(cause);
  auto ports = serial::ListPorts(source);
  ASSERT_FALSE(ports);
  EXPECT_EQ(ports.error().Text(), "Could not enumerate serial ports: udev scan: Permission denied");
  EXPECT_TRUE(serial::HasCode(ports.error(), serial::ErrorCode::ErrorEnumeratingPorts));
  EXPECT_TRUE(errors::Is(ports.error(), cause));
}

// The machine's own ttys: whatever hardware is here, virtual terminals and consoles never show up
// as ports, and only USB ports carry USB numbers.
TEST(ListPortsTest, MachinePortsLeaveVirtualTerminalsOut) {
  auto ports = serial::ListPorts();
  ASSERT_TRUE(ports) << ports.error().Text();
  for (const auto& p : *ports) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.name.rfind("/dev/", 0), 0u);
    for (const char* virt : {"/dev/tty", "/dev/console", "/dev/ptmx", "/dev/tty0", "/dev/tty1"})
      EXPECT_NE(p.name, virt);
    EXPECT_FALSE(p.product.empty());
    if (!p.isUSB) {
      EXPECT_TRUE(p.vid.empty() && p.pid.empty());
    }
  }
}

}  // namespace
