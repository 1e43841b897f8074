#include "platform/serial/mode.h"

#include <gtest/gtest.h>

#include "platform/serial/errors.h"

namespace {

namespace serial = platform::serial;
using serial::ErrorCode;
using serial::Parity;
using serial::StopBits;

TEST(ModeTest, SettingsOutOfRange) {
  struct Case {
    serial::Mode mode;
    int code;  // -1: valid
  } cases[] = {
      {{}, -1},
      {{50, 5, Parity::Space, StopBits::Two}, -1},
      {{4000000, 8, Parity::Mark, StopBits::One}, -1},
      {{0}, static_cast<int>(ErrorCode::InvalidSpeed)},
      {{-9600}, static_cast<int>(ErrorCode::InvalidSpeed)},
      {{12345}, static_cast<int>(ErrorCode::InvalidSpeed)},
      {{14400}, static_cast<int>(ErrorCode::InvalidSpeed)},
      {{9600, 4}, static_cast<int>(ErrorCode::InvalidDataBits)},
      {{9600, 9}, static_cast<int>(ErrorCode::InvalidDataBits)},
      {{9600, 8, static_cast<Parity>(5)}, static_cast<int>(ErrorCode::InvalidParity)},
      {{9600, 8, static_cast<Parity>(-1)}, static_cast<int>(ErrorCode::InvalidParity)},
      {{9600, 8, Parity::None, StopBits::OnePointFive},
       static_cast<int>(ErrorCode::InvalidStopBits)},
      {{9600, 8, Parity::None, static_cast<StopBits>(3)},
       static_cast<int>(ErrorCode::InvalidStopBits)},
      // The first setting out of range decides.
      {{1, 9, static_cast<Parity>(7)}, static_cast<int>(ErrorCode::InvalidSpeed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.mode.baudRate << " " << c.mode.dataBits << " "
                 << static_cast<int>(c.mode.parity) << " " << static_cast<int>(c.mode.stopBits));
    auto err = serial::detail::Validate(c.mode);
    if (c.code < 0) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    auto* pe = platform::errors::As<serial::PortError>(err);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(static_cast<int>(pe->Code()), c.code);
  }
  for (int baud : serial::detail::kSpeeds) EXPECT_FALSE(serial::detail::Validate({baud})) << baud;
}

}  // namespace
