// libmodbus as the Windows program links it (the static library cross-built from Debian's source):
// Modbus TCP through winsock on loopback, with the server in a thread of its own, and Modbus RTU
// through a Win32 serial handle on a pseudo-terminal that the test plays as the master.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>
#include <modbus/modbus.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "tests/support/pty.h"

namespace {

constexpr int kCoils = 16;
constexpr int kRegisters = 8;

struct ContextDeleter {
  void operator()(modbus_t* ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
  }
};
using Context = std::unique_ptr<modbus_t, ContextDeleter>;

struct MappingDeleter {
  void operator()(modbus_mapping_t* m) const { modbus_mapping_free(m); }
};
using Mapping = std::unique_ptr<modbus_mapping_t, MappingDeleter>;

Mapping newMapping() { return Mapping(modbus_mapping_new(kCoils, 0, kRegisters, 0)); }

// The port a listening socket was given.
int boundPort(int listener) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  return ntohs(addr.sin_port);
}

TEST(ModbusTcpTest, ClientWritesAndReadsBackThroughAServerThread) {
  Mapping mapping = newMapping();
  ASSERT_TRUE(mapping);
  // Port 0: the system picks a free one, read back from the listening socket.
  Context server(modbus_new_tcp("127.0.0.1", 0));
  ASSERT_TRUE(server);
  // Never a hung test: a server that hears nothing gives up.
  modbus_set_indication_timeout(server.get(), 10, 0);
  int listener = modbus_tcp_listen(server.get(), 1);
  ASSERT_GE(listener, 0) << modbus_strerror(errno);
  int port = boundPort(listener);
  ASSERT_GT(port, 0);

  // Listening before the thread starts, so the client's connect cannot come too early.
  int served = 0;
  int accepted = -1;
  std::thread serverThread([&] {
    accepted = modbus_tcp_accept(server.get(), &listener);
    if (accepted < 0) return;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    // Until the client goes: its close ends the receive with an error.
    for (;;) {
      int n = modbus_receive(server.get(), query);
      if (n < 0) break;
      if (n > 0 && modbus_reply(server.get(), query, n, mapping.get()) > 0) ++served;
    }
  });

  // A lambda, so that a failed assertion still reaches the join below.
  auto talk = [&] {
    Context client(modbus_new_tcp("127.0.0.1", port));
    ASSERT_TRUE(client);
    modbus_set_response_timeout(client.get(), 10, 0);
    ASSERT_EQ(modbus_connect(client.get()), 0) << modbus_strerror(errno);

    EXPECT_EQ(modbus_write_bit(client.get(), 3, TRUE), 1) << modbus_strerror(errno);
    uint8_t bits[8] = {};
    ASSERT_EQ(modbus_read_bits(client.get(), 0, 8, bits), 8) << modbus_strerror(errno);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bits[i], i == 3 ? 1 : 0) << "coil " << i;

    EXPECT_EQ(modbus_write_register(client.get(), 2, 0xBEEF), 1) << modbus_strerror(errno);
    uint16_t reg = 0;
    EXPECT_EQ(modbus_read_registers(client.get(), 2, 1, &reg), 1) << modbus_strerror(errno);
    EXPECT_EQ(reg, 0xBEEF);

    // Past the server's table: its exception answer arrives as the library's error.
    uint8_t past = 0;
    EXPECT_EQ(modbus_read_bits(client.get(), kCoils, 1, &past), -1);
    EXPECT_EQ(errno, EMBXILADD) << modbus_strerror(errno);
  };
  talk();  // the client closes as it returns, which ends the server's loop
  // Also ends a wait for a client that never came.
  ::closesocket(static_cast<SOCKET>(listener));
  serverThread.join();
  ASSERT_GE(accepted, 0) << "accept failed";
  EXPECT_EQ(served, 5);
  EXPECT_EQ(mapping->tab_bits[3], 1);
  EXPECT_EQ(mapping->tab_registers[2], 0xBEEF);
}

TEST(ModbusRtuTest, ServerOnASerialPortTakesFramesForItsUnit) {
  testsupport::Pty pty;
  if (pty.Name().empty()) GTEST_SKIP() << "no pseudo-terminal (real Windows, or no python3)";
  // The device namespace form: plain "COM10" and above open nothing on Windows.
  std::string device = pty.Name().starts_with("COM") ? "\\\\.\\" + pty.Name() : pty.Name();
  Context server(modbus_new_rtu(device.c_str(), 19200, 'N', 8, 1));
  ASSERT_TRUE(server);
  ASSERT_EQ(modbus_set_slave(server.get(), 1), 0);
  modbus_set_indication_timeout(server.get(), 10, 0);
  ASSERT_EQ(modbus_connect(server.get()), 0) << device << ": " << modbus_strerror(errno);
  Mapping mapping = newMapping();
  ASSERT_TRUE(mapping);

  // Write single coil 7 on, as a master sends it (address, function, coil, value, CRC low first).
  const std::string_view forUnit2("\x02\x05\x00\x07\xff\x00\x3d\xc8", 8);
  const std::string_view badCrc("\x01\x05\x00\x07\xff\x00\x3d\xfa", 8);
  const std::string_view forUnit1("\x01\x05\x00\x07\xff\x00\x3d\xfb", 8);
  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];

  // Another unit's request, then that unit's answer (the echo of a coil write): on a shared line
  // both pass by, and neither is ours.
  ASSERT_TRUE(pty.Send(forUnit2, true));
  EXPECT_EQ(modbus_receive(server.get(), query), 0) << "another unit's request";
  ASSERT_TRUE(pty.Send(forUnit2, true));
  EXPECT_EQ(modbus_receive(server.get(), query), 0) << "another unit's answer";

  ASSERT_TRUE(pty.Send(badCrc, true));
  EXPECT_EQ(modbus_receive(server.get(), query), -1);
  EXPECT_EQ(errno, EMBBADCRC) << modbus_strerror(errno);
  EXPECT_EQ(mapping->tab_bits[7], 0);

  ASSERT_TRUE(pty.Send(forUnit1, true));
  int n = modbus_receive(server.get(), query);
  ASSERT_EQ(n, 8) << modbus_strerror(errno);
  // The answer echoes the request: all eight bytes written to the port.
  EXPECT_EQ(modbus_reply(server.get(), query, n, mapping.get()), 8) << modbus_strerror(errno);
  EXPECT_EQ(mapping->tab_bits[7], 1);
}

}  // namespace
