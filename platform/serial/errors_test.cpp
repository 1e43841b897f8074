#include "platform/serial/errors.h"

#include <gtest/gtest.h>

namespace {

namespace errors = platform::errors;
namespace serial = platform::serial;
using serial::ErrorCode;

TEST(PortErrorTest, TextOfEveryCode) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "Serial port busy"},
      {1, "Serial port not found"},
      {2, "Invalid serial port"},
      {3, "Permission denied"},
      {4, "Port speed invalid or not supported"},
      {5, "Port data bits invalid or not supported"},
      {6, "Port parity invalid or not supported"},
      {7, "Port stop bits invalid or not supported"},
      {8, "Timeout value invalid or not supported"},
      {9, "Could not enumerate serial ports"},
      {10, "Port has been closed"},
      {11, "Function not implemented"},
      {12, "Other error"},
      {-1, "Other error"},
  };
  for (const auto& c : cases) {
    auto err = serial::NewPortError(static_cast<ErrorCode>(c.code));
    EXPECT_EQ(err.Text(), c.text) << c.code;
    auto* pe = errors::As<serial::PortError>(err);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(static_cast<int>(pe->Code()), c.code);
  }
}

TEST(PortErrorTest, CauseFollowsTheCodeText) {
  auto cause = errors::New("Input/output error");
  auto err = serial::NewPortError(ErrorCode::PortClosed, cause);
  EXPECT_EQ(err.Text(), "Port has been closed: Input/output error");
  EXPECT_TRUE(errors::Is(err, cause));
}

TEST(PortErrorTest, HasCodeLooksThroughTheChain) {
  auto closed = serial::NewPortError(ErrorCode::PortClosed);
  auto wrapped = errors::Wrap("could not read", closed);
  EXPECT_TRUE(serial::HasCode(closed, ErrorCode::PortClosed));
  EXPECT_TRUE(serial::HasCode(wrapped, ErrorCode::PortClosed));
  EXPECT_FALSE(serial::HasCode(wrapped, ErrorCode::PortBusy));
  EXPECT_FALSE(serial::HasCode(errors::New("Port has been closed"), ErrorCode::PortClosed));
  EXPECT_FALSE(serial::HasCode(errors::Error(), ErrorCode::PortClosed));
  // A port error of another code that wraps a closed one still counts as closed.
  auto outer = serial::NewPortError(ErrorCode::InvalidSerialPort, closed);
  EXPECT_TRUE(serial::HasCode(outer, ErrorCode::PortClosed));
}

}  // namespace
