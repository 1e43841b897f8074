// Tests only: a Modbus TCP I/O module on loopback, for driving pins through the real Modbus driver.
// The test sets discrete inputs (a door opening, a button pressed) and reads back the coils the
// driver switched. Any number of clients at a time, one request each in turn.
//
//   gpio::testing::ModbusServer module;            // a free port on 127.0.0.1
//   settings.address = module.Address();           // "127.0.0.1:<port>"
//   module.SetInput(4, true);                      // discrete input 4 active
//   EXPECT_TRUE(module.WaitForCoil(0, true));      // until coil 0 is on, or a time-out
//   module.Stop();                                 // the module goes away ...
//   module.Start();                                // ... and is back on the same port
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _modbus modbus_t;
typedef struct _modbus_mapping_t modbus_mapping_t;

namespace terminal::gpio::testing {

class ModbusServer {
 public:
  // Listens on 127.0.0.1:port (0: a free one) at once, with bits coils and as many discrete
  // inputs, all off. Listening() tells whether it could.
  explicit ModbusServer(int port = 0, int bits = 256);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  // Listens again, on the port it had (or was given); the coils and inputs keep their values.
  // False when the port cannot be had. Nothing happens while it runs.
  bool Start();
  // Closes the listener and every client connection, as a module that loses power; the values
  // stay for a later Start.
  void Stop();
  bool Listening() const { return running_.load(); }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Discrete inputs, as the inputs of the module would be wired.
  void SetInput(int address, bool on);
  bool Input(int address) const;
  // Coils, as the driver last wrote them (or the test set them).
  void SetCoil(int address, bool on);
  bool Coil(int address) const;
  // Waits until coil address is on (or off); false when it was not by the end of limit.
  bool WaitForCoil(int address, bool on,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Requests answered so far; a test can wait for a few polls to have passed.
  std::uint64_t Requests() const { return requests_.load(); }
  // Waits until n more requests than now have been answered; false after limit.
  bool WaitForRequests(std::uint64_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void serve();
  void closeAll();

  int port_;
  const int bits_;
  modbus_mapping_t* mapping_ = nullptr;
  modbus_t* ctx_ = nullptr;
  int listener_ = -1;
  std::vector<int> clients_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> requests_{0};
  mutable std::mutex mu_;  // the mapping
  mutable std::condition_variable changed_;
  std::thread task_;
};

}  // namespace terminal::gpio::testing
