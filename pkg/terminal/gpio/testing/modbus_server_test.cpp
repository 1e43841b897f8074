#include "pkg/terminal/gpio/testing/modbus_server.h"

#include <gtest/gtest.h>

#include <modbus/modbus.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace terminal::gpio::testing {
namespace {

// A plain libmodbus client, as a driver would be.
struct Client {
  explicit Client(int port) : ctx(modbus_new_tcp("127.0.0.1", port), &modbus_free) {
    if (ctx) modbus_set_slave(ctx.get(), 1);
  }
  ~Client() {
    if (ctx && connected) modbus_close(ctx.get());
  }
  bool Connect() { return connected = ctx && modbus_connect(ctx.get()) == 0; }
  std::unique_ptr<modbus_t, decltype(&modbus_free)> ctx;
  bool connected = false;
};

TEST(ModbusServerTest, InputsAndCoilsReachTheClientBothWays) {
  ModbusServer module;
  ASSERT_TRUE(module.Listening());
  EXPECT_NE(module.Port(), 0);
  EXPECT_EQ(module.Address(), "127.0.0.1:" + std::to_string(module.Port()));
  Client c(module.Port());
  ASSERT_TRUE(c.Connect());

  module.SetInput(3, true);
  module.SetInput(5, true);
  module.SetInput(5, false);
  std::vector<std::uint8_t> bits(8);
  ASSERT_EQ(modbus_read_input_bits(c.ctx.get(), 0, 8, bits.data()), 8);
  EXPECT_EQ(bits, (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(module.Input(3));
  EXPECT_FALSE(module.Input(5));

  ASSERT_EQ(modbus_write_bit(c.ctx.get(), 7, 1), 1);
  EXPECT_TRUE(module.WaitForCoil(7, true));
  EXPECT_TRUE(module.Coil(7));
  EXPECT_FALSE(module.Coil(6));
  module.SetCoil(6, true);
  ASSERT_EQ(modbus_read_bits(c.ctx.get(), 6, 2, bits.data()), 2);
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[1], 1);
  EXPECT_GE(module.Requests(), 3u);
}

TEST(ModbusServerTest, StoppedItRefusesAndStartedAgainItIsOnTheSamePortWithItsValues) {
  ModbusServer module;
  ASSERT_TRUE(module.Listening());
  const int port = module.Port();
  module.SetInput(1, true);
  Client before(port);
  ASSERT_TRUE(before.Connect());

  module.Stop();
  EXPECT_FALSE(module.Listening());
  std::uint8_t bit = 0;
  // The connection that was open is gone too, as with a module that lost power.
  EXPECT_EQ(modbus_read_input_bits(before.ctx.get(), 1, 1, &bit), -1);
  Client refused(port);
  EXPECT_FALSE(refused.Connect());

  ASSERT_TRUE(module.Start());
  EXPECT_EQ(module.Port(), port);
  Client after(port);
  ASSERT_TRUE(after.Connect());
  ASSERT_EQ(modbus_read_input_bits(after.ctx.get(), 1, 1, &bit), 1);
  EXPECT_EQ(bit, 1);
}

TEST(ModbusServerTest, ServesSeveralClientsAtOnce) {
  ModbusServer module;
  ASSERT_TRUE(module.Listening());
  Client a(module.Port()), b(module.Port());
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  ASSERT_EQ(modbus_write_bit(a.ctx.get(), 0, 1), 1);
  std::uint8_t bit = 0;
  ASSERT_EQ(modbus_read_bits(b.ctx.get(), 0, 1, &bit), 1);
  EXPECT_EQ(bit, 1);
}

TEST(ModbusServerTest, AddressesOutsideTheModuleAreRefused) {
  ModbusServer module(0, 16);
  ASSERT_TRUE(module.Listening());
  module.SetInput(16, true);
  EXPECT_FALSE(module.Input(16));
  EXPECT_FALSE(module.WaitForCoil(16, true, std::chrono::milliseconds(0)));
  Client c(module.Port());
  ASSERT_TRUE(c.Connect());
  std::uint8_t bit = 0;
  // An exception answer, not a dropped connection: the next request still goes through.
  EXPECT_EQ(modbus_read_input_bits(c.ctx.get(), 16, 1, &bit), -1);
  EXPECT_EQ(modbus_read_input_bits(c.ctx.get(), 15, 1, &bit), 1);
}

}  // namespace
}  // namespace terminal::gpio::testing
