// Pins on a Modbus RTU module over a serial line: the driver on one pseudo-terminal, a libmodbus
// RTU server on another, the two joined as a null-modem cable would join two serial ports.
#include <gtest/gtest.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/terminal/gpio/gpio.h"
#include "pkg/terminal/gpio/modbus.h"
#include "platform/context/context.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace {

namespace gpio = terminal::gpio;
namespace context = platform::context;
using namespace std::chrono_literals;

// Two pseudo-terminals whose master sides pass every byte to each other.
class NullModem {
 public:
  NullModem() {
    for (auto& end : ends_) {
      char name[128] = {};
      if (openpty(&end.master, &end.slave, name, nullptr, nullptr) != 0) return;
      end.name = name;
      termios t{};
      tcgetattr(end.slave, &t);
      cfmakeraw(&t);
      tcsetattr(end.slave, TCSANOW, &t);
    }
    task_ = std::thread([this] { pump(); });
  }
  ~NullModem() {
    stop_ = true;
    if (task_.joinable()) task_.join();
    for (auto& end : ends_) {
      if (end.master >= 0) close(end.master);
      if (end.slave >= 0) close(end.slave);
    }
  }
  const std::string& Name(int i) const { return ends_[i].name; }
  bool Ready() const { return !ends_[0].name.empty() && !ends_[1].name.empty(); }

 private:
  void pump() {
    pollfd fds[2] = {{ends_[0].master, POLLIN, 0}, {ends_[1].master, POLLIN, 0}};
    char buf[512];
    while (!stop_) {
      if (poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (void)!write(ends_[1 - i].master, buf, static_cast<std::size_t>(n));
      }
    }
  }
  struct End {
    int master = -1, slave = -1;
    std::string name;
  };
  End ends_[2];
  std::atomic<bool> stop_{false};
  std::thread task_;
};

// A Modbus RTU module, unit 1, on one end of the cable.
class RtuModule {
 public:
  explicit RtuModule(const std::string& port) {
    mapping_ = modbus_mapping_new(16, 16, 0, 0);
    ctx_ = modbus_new_rtu(port.c_str(), 9600, 'N', 8, 1);
    if (!ctx_ || !mapping_) return;
    modbus_set_slave(ctx_, 1);
    if (modbus_connect(ctx_) != 0) return;
    ok_ = true;
    task_ = std::thread([this] { serve(); });
  }
  ~RtuModule() {
    stop_ = true;
    if (task_.joinable()) task_.join();
    if (ctx_) {
      modbus_close(ctx_);
      modbus_free(ctx_);
    }
    if (mapping_) modbus_mapping_free(mapping_);
  }
  bool Ok() const { return ok_; }
  bool Coil(int a) {
    std::lock_guard lk(mu_);
    return mapping_->tab_bits[a] != 0;
  }
  void SetCoil(int a, bool on) {
    std::lock_guard lk(mu_);
    mapping_->tab_bits[a] = on ? 1 : 0;
  }
  void SetInput(int a, bool on) {
    std::lock_guard lk(mu_);
    mapping_->tab_input_bits[a] = on ? 1 : 0;
  }

 private:
  void serve() {
    std::uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    pollfd fd{modbus_get_socket(ctx_), POLLIN, 0};
    while (!stop_) {
      if (poll(&fd, 1, 20) <= 0) continue;
      const int n = modbus_receive(ctx_, query);
      if (n <= 0) continue;  // another unit's frame, or a broken one: no answer, as on a bus
      std::lock_guard lk(mu_);
      modbus_reply(ctx_, query, n, mapping_);
    }
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* mapping_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread task_;
};

TEST(ModbusRtuPinsTest, OutputsAndInputsOverASerialLine) {
  testsupport::ScopedLogCapture entries;
  NullModem cable;
  ASSERT_TRUE(cable.Ready());
  RtuModule module(cable.Name(1));
  ASSERT_TRUE(module.Ok());
  module.SetCoil(4, true);  // left on by a process that was killed

  gpio::ModbusSettings s;
  s.port = cable.Name(0);
  s.poll = 10ms;
  s.timeout = 500ms;
  auto driver = gpio::NewModbusDriver(s);
  ASSERT_TRUE(driver) << driver.error().Text();
  gpio::Line enter;
  enter.number = 66;
  enter.output = true;
  enter.offset = 4;
  gpio::Line sensor;
  sensor.number = 70;
  sensor.offset = 2;
  gpio::Manager pins(std::move(*driver), {enter, sensor});
  ASSERT_FALSE(pins.Open());
  EXPECT_TRUE(testsupport::Eventually([&] { return !module.Coil(4); })) << "started inactive";

  auto out = pins.AddOutput(66);
  ASSERT_FALSE(out->TurnOn());
  EXPECT_TRUE(module.Coil(4));

  auto in = pins.AddInput(70);
  auto [window, end] = context::WithTimeout(context::Background(), 10s);
  std::thread passer([&] {
    std::this_thread::sleep_for(50ms);
    module.SetInput(2, true);
  });
  auto level = in->Listen(window);
  passer.join();
  end();
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, 1);

  EXPECT_EQ(pins.Release(), 1u);
  EXPECT_FALSE(module.Coil(4));
}

}  // namespace
