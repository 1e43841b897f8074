// Pins on a Modbus I/O module, through the real driver against a libmodbus server on loopback:
// what the door sees (coils) and what the controller is told (levels, errors, entries).
#include "pkg/terminal/gpio/modbus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/terminal/gpio/gpio.h"
#include "pkg/terminal/gpio/testing/modbus_server.h"
#include "platform/context/context.h"
#include "tests/support/eventually.h"
#include "tests/support/log_capture.h"

namespace {

namespace gpio = terminal::gpio;
namespace context = platform::context;
namespace log = platform::log;
using namespace std::chrono_literals;
using gpio::testing::ModbusServer;

gpio::Line output(int number, unsigned coil, bool activeLow = false) {
  gpio::Line l;
  l.number = number;
  l.output = true;
  l.offset = coil;
  l.activeLow = activeLow;
  return l;
}

gpio::Line input(int number, unsigned address, bool activeLow = false) {
  gpio::Line l;
  l.number = number;
  l.offset = address;
  l.activeLow = activeLow;
  return l;
}

// Polls fast so that the tests wait little; the module answers within its time-out.
gpio::ModbusSettings settingsFor(const ModbusServer& module) {
  gpio::ModbusSettings s;
  s.address = module.Address();
  s.poll = 5ms;
  s.timeout = 300ms;
  return s;
}

std::unique_ptr<gpio::Manager> openPins(const ModbusServer& module, std::vector<gpio::Line> lines) {
  auto driver = gpio::NewModbusDriver(settingsFor(module));
  EXPECT_TRUE(driver) << driver.error().Text();
  if (!driver) return nullptr;
  auto pins = std::make_unique<gpio::Manager>(std::move(*driver), std::move(lines));
  EXPECT_FALSE(pins->Open());
  return pins;
}

class ModbusPinsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(module.Listening()); }
  testsupport::ScopedLogCapture entries{log::Level::Trace};
  ModbusServer module;
};

TEST_F(ModbusPinsTest, OpenDrivesEveryMappedOutputInactiveAndNamesTheUnmappedPins) {
  // As a killed process would have left them: both door outputs active.
  module.SetCoil(0, true);
  module.SetCoil(1, false);
  auto pins = openPins(module, {output(66, 0), output(67, 1, /*activeLow=*/true), input(70, 0)});
  ASSERT_TRUE(pins);
  EXPECT_FALSE(module.Coil(0)) << "an active-high output rests low";
  EXPECT_TRUE(module.Coil(1)) << "an active-low output rests high";

  std::vector<std::string> unmapped;
  for (const auto& e : entries->Entries()) {
    if (e.message == "pin not mapped: it moves nothing") {
      EXPECT_EQ(e.level, log::Level::Warn);
      unmapped.push_back(e.Field("pin"));
    }
  }
  std::sort(unmapped.begin(), unmapped.end());
  EXPECT_EQ(unmapped, (std::vector<std::string>{"54", "69", "71", "72", "73"}));
}

TEST_F(ModbusPinsTest, APulseSwitchesTheCoilAndWritesTheSameEntries) {
  auto pins = openPins(module, {output(66, 0), output(67, 1, /*activeLow=*/true)});
  ASSERT_TRUE(pins);
  struct Case {
    int number;
    unsigned coil;
    bool onLevel;
  } cases[] = {{66, 0, true}, {67, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    entries->Clear();
    auto [pulse, end] = context::WithCancel(context::Background());
    ASSERT_FALSE(pins->AddOutput(c.number)->Blink(pulse));
    EXPECT_EQ(module.Coil(c.coil), c.onLevel) << "on once Blink has returned";
    end();
    EXPECT_TRUE(module.WaitForCoil(static_cast<int>(c.coil), !c.onLevel));
    ASSERT_TRUE(entries->WaitFor(2));
    const auto messages = entries->Messages();
    const std::string on = "Set pin " + std::to_string(c.number) + " active\n";
    const std::string off = "Set pin " + std::to_string(c.number) + " inactive\n";
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 2),
              (std::vector<std::string>{on, off}));
  }
}

TEST_F(ModbusPinsTest, ListenWaitsForTheSensorsActiveEdge) {
  struct Case {
    const char* what;
    bool activeLow;
    bool before;                 // the input's level before listening
    std::optional<bool> during;  // set while listening; nothing: left alone
    int want;
  };
  const Case cases[] = {
      {"a passage", false, false, true, 1},
      {"nobody passes", false, false, std::nullopt, 0},
      {"someone already in the beam is no passage", false, true, std::nullopt, 0},
      {"the beam clearing is no passage", false, true, false, 0},
      {"an active-low sensor going low", true, true, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    module.SetInput(3, c.before);
    auto pins = openPins(module, {input(70, 3, c.activeLow)});
    ASSERT_TRUE(pins);
    auto sensor = pins->AddInput(70);
    // Settled: the driver has read the level from before.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return *sensor->Read() == (c.before != c.activeLow ? 1 : 0); }));
    auto [window, end] = context::WithTimeout(context::Background(), c.during ? 5s : 150ms);
    std::thread change;
    if (c.during) {
      change = std::thread([&] {
        std::this_thread::sleep_for(30ms);
        module.SetInput(3, *c.during);
        // A change that brings nothing ends the wait too, so that no case waits 5 s.
        if (!c.want) {
          module.WaitForRequests(3);
          end();
        }
      });
    }
    auto level = sensor->Listen(window);
    if (change.joinable()) change.join();
    ASSERT_TRUE(level);
    EXPECT_EQ(*level, c.want);
    end();
  }
}

TEST_F(ModbusPinsTest, SubscribersHearEachChangeOnce) {
  auto pins = openPins(module, {input(74, 5)});
  ASSERT_TRUE(pins);
  std::mutex mu;
  std::vector<int> heard;
  ASSERT_TRUE(pins->Subscribe(74, [&](int level) {
    std::lock_guard lk(mu);
    heard.push_back(level);
  }));
  EXPECT_FALSE(pins->Subscribe(66, [](int) {})) << "66 is not a mapped input";
  for (bool open : {true, true, false, true}) {
    module.SetInput(5, open);
    module.WaitForRequests(3);
  }
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lk(mu);
    return heard.size() >= 3;
  }));
  std::lock_guard lk(mu);
  EXPECT_EQ(heard, (std::vector<int>{1, 0, 1})) << "the same level twice is no change";
}

TEST_F(ModbusPinsTest, AModuleThatGoesAwayFailsTheSwitchAndServesAgainWhenBack) {
  auto pins = openPins(module, {output(66, 0)});
  ASSERT_TRUE(pins);
  auto enter = pins->AddOutput(66);

  // A pulse under way when the module goes: its end cannot be written now, and is later.
  auto [pulse, end] = context::WithCancel(context::Background());
  ASSERT_FALSE(enter->Blink(pulse));
  ASSERT_TRUE(module.Coil(0));
  module.Stop();
  end();

  entries->Clear();
  auto [other, endOther] = context::WithCancel(context::Background());
  auto err = enter->Blink(other);
  endOther();
  ASSERT_TRUE(err) << "a switch the module never saw is no success";
  EXPECT_NE(err.Text().find("pin 66"), std::string::npos) << err.Text();
  bool logged = false;
  for (const auto& e : entries->Entries()) {
    if (e.message == "can't switch pin" && e.level == log::Level::Error && e.Field("pin") == "66") {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  ASSERT_TRUE(module.Start());
  // Back: the switch-off wanted meanwhile is written even before anything else is asked.
  EXPECT_TRUE(module.WaitForCoil(0, false));
  ASSERT_TRUE(testsupport::Eventually([&] { return !enter->TurnOn(); }));
  EXPECT_TRUE(module.Coil(0));
  EXPECT_FALSE(enter->TurnOff());
  EXPECT_FALSE(module.Coil(0));
  bool back = false;
  for (const auto& e : entries->Entries())
    back = back || e.message == "modbus module answers again";
  EXPECT_TRUE(back);
}

TEST_F(ModbusPinsTest, AnOutputThatCouldNotBeSwitchedOnStaysOffWhenTheModuleReturns) {
  auto pins = openPins(module, {output(66, 0)});
  ASSERT_TRUE(pins);
  module.Stop();
  EXPECT_TRUE(pins->AddOutput(66)->TurnOn());
  const auto before = module.Requests();
  ASSERT_TRUE(module.Start());
  // On reconnecting the driver writes the coils as it wants them.
  ASSERT_TRUE(testsupport::Eventually([&] { return module.Requests() > before; }));
  EXPECT_FALSE(module.Coil(0)) << "a door must not open by itself when the module returns";
}

TEST_F(ModbusPinsTest, ReleaseSwitchesEveryMappedOutputOffAndKeepsThemOff) {
  auto pins = openPins(module, {output(66, 0), output(71, 2), output(72, 3, /*activeLow=*/true)});
  ASSERT_TRUE(pins);
  ASSERT_FALSE(pins->AddOutput(66)->TurnOn());
  // Mapped but never registered by the controller, and on: something else switched it.
  module.SetCoil(2, true);
  module.SetCoil(3, false);
  EXPECT_EQ(pins->Release(), 1u) << "one registered pin was on";
  EXPECT_FALSE(module.Coil(0));
  EXPECT_FALSE(module.Coil(2));
  EXPECT_TRUE(module.Coil(3));
  EXPECT_TRUE(pins->AddOutput(66)->TurnOn()) << "released: nothing switches on any more";
  EXPECT_FALSE(module.Coil(0));
}

}  // namespace
