#include <gtest/gtest.h>

#include "platform/serial/enumerate.h"

namespace {

namespace serial = platform::serial;

// The machine's own ports: whatever hardware is here, only COM ports are listed, each with a name
// to show, and only USB ports carry USB numbers.
TEST(ListPortsTest, MachinePortsAreComPorts) {
  auto ports = serial::ListPorts();
  ASSERT_TRUE(ports) << ports.error().Text();
  for (const auto& p : *ports) {
    SCOPED_TRACE(p.name);
    EXPECT_TRUE(p.name.starts_with("COM") || p.name.starts_with("com"));
    EXPECT_FALSE(p.product.empty());
    if (!p.isUSB) {
      EXPECT_TRUE(p.vid.empty() && p.pid.empty());
    }
  }
}

TEST(ResolvePortNameTest, DeviceNamesCompareEqual) {
  struct Case {
    const char* name;
    const char* want;  // empty: no such port
  } cases[] = {
      {"NUL", "NUL"},
      {"nul", "NUL"},
      {R"(\\.\nul)", "NUL"},
      {R"(\\?\Nul)", "NUL"},
      {"COM250", ""},
      {R"(\\.\COM250)", ""},
      {"", ""},
      {R"(C:\windows)", ""},
      {"C:/NUL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = serial::ResolvePortName(c.name);
    if (!*c.want) {
      EXPECT_FALSE(got) << *got;
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
