/*
 * Checks two things a serial reader derives from its USB port details. Description turns the hex
 * vendor and product id strings into numbers, or fails with the parse error. ModelMessage picks
 * the log text for a vendor/product pair. Each device is built on a port named COM3, and the test
 * never calls Open.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/port_details_test.h"
#include "tests/support/log_capture.h"

namespace {

namespace tty = terminal::tty;
namespace serial = platform::serial;
namespace model = Quorix::model;

using tty::testing::UsbPort;

TEST(DeviceDescribeTest, Description) {
  testsupport::ScopedLogCapture logs;
  // Valid cases give the ids as parsed hex: "0483" is 4·256 + 8·16 + 3 = 1155, and "5740" is
  // 5·4096 + 7·256 + 4·16 = 22336. Upper- and lower-case digits parse alike. A sign, a 0x prefix,
  // a non-hex digit or an empty string is invalid syntax, and nine digits are out of range.
  struct {
    std::string vid, pid;
    std::uint32_t vendorID, productID;
    std::string err;
  } cases[] = {
      {"0483", "5740", 1155, 22336, ""},
      {"067b", "2303", 1659, 8963, ""},
      {"067B", "2303", 1659, 8963, ""},
      {"ffff", "0000", 65535, 0, ""},
      {"06xb", "2303", 0, 0, "could not convert vendor id: parsing \"06xb\": invalid syntax"},
      {"0483", "57g0", 0, 0, "could not convert vendor id: parsing \"57g0\": invalid syntax"},
      {"", "", 0, 0, "could not convert vendor id: parsing \"\": invalid syntax"},
      {"-1", "5740", 0, 0, "could not convert vendor id: parsing \"-1\": invalid syntax"},
      {"0x04", "5740", 0, 0, "could not convert vendor id: parsing \"0x04\": invalid syntax"},
      {"123456789", "5740", 0, 0,
       "could not convert vendor id: parsing \"123456789\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vid + "/" + c.pid);
    tty::device reader(UsbPort("COM3", c.vid, c.pid));
    auto d = reader.Description();
    // A failing case must give no description at all, only the error text.
    if (!c.err.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->vendor_id(), c.vendorID);
    EXPECT_EQ(d->product_id(), c.productID);
    EXPECT_EQ(d->name(), "COM3");
    EXPECT_EQ(d->vendor_name(), "Custom");
    EXPECT_EQ(d->product_name(), "Scanner");
    EXPECT_EQ(d->serial_number(), "SN-0001");
    EXPECT_EQ(d->hardware_version(), "0.0.0");
    EXPECT_EQ(d->firmware_version(), "0.0.0");
    EXPECT_EQ(d->modality(), model::MODALITY_INVALID);
    EXPECT_EQ(d->technology(), model::TECHNOLOGY_INVALID);
  }
}

TEST(DeviceDescribeTest, ModelMessages) {
  struct {
    std::string vid, pid, message;
  } cases[] = {
      {"0483", "5740", "found serial device QR USB COM"},
      {"067b", "2303", "found serial device QR COM"},
      {"067B", "2303", "found serial device QR Unknown"},
      {"0483", "2303", "found serial device QR Unknown"},
      {"067b", "5740", "found serial device QR Unknown"},
      {"", "", "found serial device QR Unknown"},
  };
  // ModelMessage compares the strings as given, so "067B" gets Unknown here although Description
  // reads it as the same 1659; mixed pairs and empty strings also get Unknown.
  for (const auto& c : cases)
    EXPECT_EQ(tty::ModelMessage(c.vid, c.pid), c.message) << c.vid << "/" << c.pid;
}

}  // namespace
