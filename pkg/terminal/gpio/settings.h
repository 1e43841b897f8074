// The [pins] settings: which driver moves the pins and where each pin number sits on it.
//
//   [pins]
//   driver = "modbus"              # "log" (default: pins drive nothing), "gpiod", "modbus"
//   [pins.modbus]
//   address = "10.0.0.5:502"
//   [pins.map.66]
//   line = 0                       # the coil, discrete input or GPIO line offset
//
//   config::Fallbacks fallbacks;
//   auto s = gpio::LoadPinSettings(config::Settings(), fallbacks);
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/config/fallback.h"
#include "pkg/terminal/gpio/driver.h"
#include "platform/toml/loader.h"

namespace terminal::gpio {

enum class DriverKind { Log, Gpiod, Modbus };

struct GpiodSettings {
  std::string chip = "gpiochip0";  // name in /dev, path, or the chip's label
};

struct ModbusSettings {
  std::string address;  // "host:port" of a Modbus TCP module; empty: RTU on port
  std::string port;     // serial port of a Modbus RTU module
  int baud = 9600;
  char parity = 'N';                       // 'N', 'E' or 'O'
  int unit = 1;                            // the module's unit (slave) id
  std::chrono::milliseconds poll{20};      // between two reads of the inputs
  std::chrono::milliseconds timeout{500};  // one request's answer
};

struct PinSettings {
  DriverKind driver = DriverKind::Log;
  GpiodSettings gpiod;
  ModbusSettings modbus;
  std::vector<Line> lines;  // the mapped pins, by number
  // Door supervision: how long a door may stay open after a grant before a warn entry.
  std::chrono::milliseconds heldOpen{30000};
};

std::string_view DriverName(DriverKind k);

// Every value run cannot use goes to fallbacks with what it uses instead (a bad driver: "log";
// a bad map entry: that pin stays log-only).
PinSettings LoadPinSettings(const platform::toml::Loader& settings, config::Fallbacks& fallbacks);
// The same, each fallback written as an error entry "bad pin setting".
PinSettings LoadPinSettings(const platform::toml::Loader& settings);

}  // namespace terminal::gpio
