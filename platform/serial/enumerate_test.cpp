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
      {{"COM10", "COM2", "COM1"}, {"COM1", "COM2", "COM10"}},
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

TEST(InstanceIDTest, UsbIdentityOfTheText) {
  struct Case {
    const char* id;
    bool usb;
    const char* vid;
    const char* pid;
    const char* serialNumber;
  } cases[] = {
      {R"(USB\VID_0483&PID_5740\0123456789)", true, "0483", "5740", "0123456789"},
      // No serial number: Windows makes the instance part up, with '&' in it.
      {R"(USB\VID_067B&PID_2303\5&2A4B5C3&0&1)", true, "067b", "2303", ""},
      {R"(USB\VID_0483&PID_5740&MI_00\6&1A2B3C4&0&0000)", true, "0483", "5740", ""},
      {R"(USB\VID_0483&PID_5740\)", true, "0483", "5740", ""},
      // Letter case of the digits and the keys does not matter; numbers come out in lower case.
      {R"(USB\VID_AbCd&PID_EF01\Ab12)", true, "abcd", "ef01", "Ab12"},
      {R"(usb\vid_1a86&pid_7523\x)", true, "1a86", "7523", "x"},
      // Other buses.
      {R"(ACPI\PNP0501\1)", false, "", "", ""},
      {R"(FTDIBUS\VID_0403+PID_6001+A50285BIA\0000)", false, "", "", ""},
      {R"(USBSTOR\VID_0483&PID_5740\1)", false, "", "", ""},
      {R"(ROOT\PORTS\0000)", false, "", "", ""},
      // Malformed.
      {"", false, "", "", ""},
      {"USB", false, "", "", ""},
      {R"(USB\VID_0483&PID_5740)", false, "", "", ""},
      {R"(USB\VID_0483&PID_5740\1\2)", false, "", "", ""},
      {R"(USB\VID_483&PID_5740\1)", false, "", "", ""},
      {R"(USB\VID_04G3&PID_5740\1)", false, "", "", ""},
      {R"(USB\VID_0483&PID_57401\1)", false, "", "", ""},
      {R"(USB\VID_0483&PID_574\1)", false, "", "", ""},
      {R"(USB\VID_0483\1)", false, "", "", ""},
      {R"(USB\VID_0483PID_5740\1)", false, "", "", ""},
      {R"(USB\PID_5740&VID_0483\1)", false, "", "", ""},
      {R"(USB\ROOT_HUB30\4&1&0&0)", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto u = serial::ParseInstanceID(c.id);
    EXPECT_EQ(u.usb, c.usb);
    EXPECT_EQ(u.vid, c.vid);
    EXPECT_EQ(u.pid, c.pid);
    EXPECT_EQ(u.serialNumber, c.serialNumber);
  }
}

TEST(InstanceIDTest, PortDeviceOfTheClass) {
  struct Case {
    const char* name;
    const char* own;
    const char* parent;
    bool hardware;
    bool usb;
    const char* vid;
    const char* pid;
    const char* serialNumber;
  } cases[] = {
      {"COM3", R"(USB\VID_0483&PID_5740\2051376B5650)", R"(USB\ROOT_HUB30\4&1&0&0)", true, true,
       "0483", "5740", "2051376B5650"},
      // A hub above a device without a serial number lends it nothing.
      {"COM4", R"(USB\VID_067B&PID_2303\5&2A4B5C3&0&1)", R"(USB\VID_05E3&PID_0610\HUB01)", true,
       true, "067b", "2303", ""},
      // A function of a composite device: the serial number is the device's.
      {"COM5", R"(USB\VID_0483&PID_5740&MI_00\6&1A2B3C4&0&0000)",
       R"(USB\VID_0483&PID_5740\2051376B5650)", true, true, "0483", "5740", "2051376B5650"},
      // A vendor's bus driver between the port and the USB device.
      {"COM6", R"(FTDIBUS\VID_0403+PID_6001+A50285BIA\0000)", R"(USB\VID_0403&PID_6001\A50285BI)",
       true, true, "0403", "6001", "A50285BI"},
      {"COM1", R"(ACPI\PNP0501\1)", R"(ACPI\PNP0A08\0)", true, false, "", "", ""},
      {"com7", R"(ACPI\PNP0501\2)", "", true, false, "", "", ""},
      // Printer ports share the class.
      {"LPT1", R"(ACPI\PNP0401\0)", R"(ACPI\PNP0A08\0)", false, false, "", "", ""},
      {"", R"(USB\VID_0483&PID_5740\1)", "", false, true, "0483", "5740", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.own);
    auto t = serial::WindowsPort(c.name, c.own, c.parent, "Shown");
    EXPECT_EQ(t.devnode, c.name);
    EXPECT_EQ(t.sysname, c.name);
    EXPECT_EQ(t.hardware, c.hardware);
    EXPECT_EQ(t.usb, c.usb);
    EXPECT_EQ(t.idVendor, c.vid);
    EXPECT_EQ(t.idProduct, c.pid);
    EXPECT_EQ(t.serial, c.serialNumber);
    EXPECT_EQ(t.product, "Shown");
  }
}

// The ports of the class through the shared list: COM lines only, in number order, each with the
// name the system shows for it.
TEST(InstanceIDTest, PortsOfTheClassListed) {
  FakeSource source({
      serial::WindowsPort("COM10", R"(USB\VID_0483&PID_5740\A1)", "", "STM32 Virtual ComPort"),
      serial::WindowsPort("LPT1", R"(ACPI\PNP0401\0)", "", "Printer Port (LPT1)"),
      serial::WindowsPort("COM2", R"(USB\VID_067B&PID_2303\5&1&0&2)", "", ""),
      serial::WindowsPort("COM1", R"(ACPI\PNP0501\1)", "", "Communications Port (COM1)"),
  });
  auto ports = serial::ListPorts(source);
  ASSERT_TRUE(ports) << ports.error().Text();
  std::vector<std::string> got;
  for (const auto& p : *ports) got.push_back(p.name + "|" + p.vid + "|" + p.product);
  EXPECT_EQ(got, (std::vector<std::string>{"COM1||Communications Port (COM1)", "COM2|067b|COM2",
                                           "COM10|0483|STM32 Virtual ComPort"}));
}
}  // namespace
