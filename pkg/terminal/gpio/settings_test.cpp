#include "pkg/terminal/gpio/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace gpio = terminal::gpio;
using namespace std::chrono_literals;

gpio::PinSettings load(const std::string& text, config::Fallbacks& fallbacks) {
  platform::toml::Loader l;
  EXPECT_FALSE(l.Read(text)) << text;
  return gpio::LoadPinSettings(l, fallbacks);
}

std::vector<std::string> keysOf(const config::Fallbacks& fallbacks) {
  std::vector<std::string> keys;
  for (const auto& f : fallbacks) keys.push_back(f.key);
  return keys;
}

TEST(PinSettingsTest, DriverAndMap) {
  struct Case {
    const char* what;
    std::string text;
    gpio::DriverKind driver;
    std::vector<int> mapped;             // numbers, in the order the settings give them
    std::vector<std::string> fallbacks;  // keys
  };
  const std::vector<Case> cases = {
      {"nothing set: log-only, the default", "", gpio::DriverKind::Log, {}, {}},
      {"log ignores a map",
       "[pins]\ndriver = \"log\"\n[pins.map.66]\nline = 1\n",
       gpio::DriverKind::Log,
       {},
       {}},
      {"modbus over TCP with outputs and inputs",
       "[pins]\ndriver = \"modbus\"\n[pins.modbus]\naddress = \"10.0.0.5:502\"\n"
       "[pins.map.66]\nline = 0\n[pins.map.70]\nline = 0\nactive_low = true\n",
       gpio::DriverKind::Modbus,
       {66, 70},
       {}},
      {"modbus over RTU",
       "[pins]\ndriver = \"modbus\"\n[pins.modbus]\nport = \"/dev/ttyUSB1\"\n",
       gpio::DriverKind::Modbus,
       {},
       {}},
      {"a word that names no driver",
       "[pins]\ndriver = \"relay\"\n",
       gpio::DriverKind::Log,
       {},
       {"pins.driver"}},
      {"a driver in capitals is not one",
       "[pins]\ndriver = \"MODBUS\"\n",
       gpio::DriverKind::Log,
       {},
       {"pins.driver"}},
      {"modbus without an address or a port",
       "[pins]\ndriver = \"modbus\"\n",
       gpio::DriverKind::Log,
       {},
       {"pins.modbus.address"}},
      {"modbus with an address without a port number",
       "[pins]\ndriver = \"modbus\"\n[pins.modbus]\naddress = \"10.0.0.5\"\n",
       gpio::DriverKind::Log,
       {},
       {"pins.modbus.address"}},
      {"a number the controller does not use, a missing line, a line out of range",
       "[pins]\ndriver = \"modbus\"\n[pins.modbus]\naddress = \"h:502\"\n[pins.map.68]\nline = 1\n"
       "[pins.map.66]\nactive_low = true\n[pins.map.67]\nline = 70000\n[pins.map.71]\nline = 2\n",
       gpio::DriverKind::Modbus,
       {71},
       {"pins.map.66.line", "pins.map.67.line", "pins.map.68"}},
      {"two outputs on one line: the second stays log-only",
       "[pins]\ndriver = \"modbus\"\n[pins.modbus]\naddress = \"h:502\"\n[pins.map.66]\nline = 4\n"
       "[pins.map.67]\nline = 4\n[pins.map.70]\nline = 4\n",
       gpio::DriverKind::Modbus,
       {66, 70},
       {"pins.map.67.line"}},
      {"a bad bias keeps the pin, as-is",
       "[pins]\ndriver = \"modbus\"\n[pins.modbus]\naddress = \"h:502\"\n[pins.map.70]\nline = 1\n"
       "bias = \"up\"\n",
       gpio::DriverKind::Modbus,
       {70},
       {"pins.map.70.bias"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::Fallbacks fallbacks;
    const auto s = load(c.text, fallbacks);
    EXPECT_EQ(s.driver, c.driver);
    std::vector<int> mapped;
    for (const auto& l : s.lines) mapped.push_back(l.number);
    EXPECT_EQ(mapped, c.mapped);
    EXPECT_EQ(keysOf(fallbacks), c.fallbacks);
    for (const auto& f : fallbacks) {
      EXPECT_TRUE(f.err) << f.key;
      EXPECT_FALSE(f.used.empty()) << f.key;
      EXPECT_FALSE(f.allowed.empty()) << f.key;
    }
  }
}

TEST(PinSettingsTest, ALineCarriesItsWiring) {
  config::Fallbacks fallbacks;
  const auto s = load(
      "[pins]\ndriver = \"modbus\"\nheld_open = \"45s\"\n[pins.modbus]\nport = \"COM3\"\n"
      "baud = 19200\nparity = \"E\"\nunit = 7\npoll = \"50ms\"\ntimeout = \"1s\"\n"
      "[pins.map.66]\nline = 3\nactive_low = true\n[pins.map.74]\nline = 9\nbias = \"pull-up\"\n",
      fallbacks);
  EXPECT_TRUE(fallbacks.empty()) << keysOf(fallbacks).front();
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0].number, 66);
  EXPECT_TRUE(s.lines[0].output);
  EXPECT_EQ(s.lines[0].offset, 3u);
  EXPECT_TRUE(s.lines[0].activeLow);
  EXPECT_TRUE(s.lines[0].InactiveLevel()) << "an active-low output rests high";
  EXPECT_EQ(s.lines[1].number, 74);
  EXPECT_FALSE(s.lines[1].output);
  EXPECT_EQ(s.lines[1].bias, gpio::Bias::PullUp);
  EXPECT_EQ(s.heldOpen, 45s);
  EXPECT_EQ(s.modbus.port, "COM3");
  EXPECT_EQ(s.modbus.baud, 19200);
  EXPECT_EQ(s.modbus.parity, 'E');
  EXPECT_EQ(s.modbus.unit, 7);
  EXPECT_EQ(s.modbus.poll, 50ms);
  EXPECT_EQ(s.modbus.timeout, 1s);
}

TEST(PinSettingsTest, BadModbusValuesKeepTheirDefaults) {
  config::Fallbacks fallbacks;
  const auto s = load(
      "[pins]\ndriver = \"modbus\"\nheld_open = \"0s\"\n[pins.modbus]\naddress = \"h:502\"\n"
      "baud = 12\nparity = \"X\"\nunit = 300\npoll = \"fast\"\ntimeout = 5\n",
      fallbacks);
  EXPECT_EQ(keysOf(fallbacks), (std::vector<std::string>{
                                   "pins.held_open", "pins.modbus.baud", "pins.modbus.parity",
                                   "pins.modbus.unit", "pins.modbus.poll", "pins.modbus.timeout"}));
  const gpio::ModbusSettings defaults;
  EXPECT_EQ(s.driver, gpio::DriverKind::Modbus);
  EXPECT_EQ(s.heldOpen, 30s);
  EXPECT_EQ(s.modbus.baud, defaults.baud);
  EXPECT_EQ(s.modbus.parity, defaults.parity);
  EXPECT_EQ(s.modbus.unit, defaults.unit);
  EXPECT_EQ(s.modbus.poll, defaults.poll);
  EXPECT_EQ(s.modbus.timeout, defaults.timeout);
}

}  // namespace
