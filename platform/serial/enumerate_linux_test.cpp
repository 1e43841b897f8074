#include <gtest/gtest.h>

#include "platform/serial/enumerate.h"

namespace {

namespace serial = platform::serial;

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
