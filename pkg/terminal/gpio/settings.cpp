#include "pkg/terminal/gpio/settings.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <string>

#include <fmt/format.h>

#include "pkg/config/address.h"
#include "pkg/terminal/gpio/numbers.h"
#include "platform/log/log.h"
#include "platform/text/duration.h"

namespace terminal::gpio {

namespace {

namespace errors = platform::errors;
namespace toml = platform::toml;
namespace log = platform::log;

class reader {
 public:
  reader(const toml::Loader& settings, config::Fallbacks& fallbacks)
      : settings_(settings), fallbacks_(fallbacks) {}

  std::string shown(std::string_view key) const {
    const toml::Value* v = settings_.Get(key);
    return v ? config::ValueText(*v) : std::string();
  }

  void fallback(std::string_view key, errors::Error err, std::string_view allowed,
                std::string_view used) {
    fallbacks_.push_back({std::string(key), shown(key), errors::Wrap(key, std::move(err)),
                          std::string(allowed), std::string(used)});
  }

  // A duration of at least min; a bad one leaves out as it was.
  void duration(std::string_view key, std::chrono::milliseconds& out, std::chrono::milliseconds min,
                std::string_view used) {
    std::string text;
    if (auto err = settings_.Decode(key, text)) {
      fallback(key, err, durationAllowed(min), used);
      return;
    }
    if (!settings_.IsSet(key)) return;
    auto d = platform::text::ParseDuration(text);
    if (!d) {
      fallback(key, d.error(), durationAllowed(min), used);
    } else if (*d < min) {
      fallback(key, errors::Newf("%s is shorter than %s", text, fmt::format("{}ms", min.count())),
               durationAllowed(min), used);
    } else {
      out = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    }
  }

  template <typename T>
  bool decode(std::string_view key, T& out, std::string_view allowed, std::string_view used) {
    if (auto err = settings_.Decode(key, out)) {
      fallback(key, err, allowed, used);
      return false;
    }
    return true;
  }

  const toml::Loader& settings() const { return settings_; }

 private:
  static std::string durationAllowed(std::chrono::milliseconds min) {
    return fmt::format(
        "a duration such as \"20ms\" or \"30s\" (units ns, us, ms, s, m, h), at least {}ms",
        min.count());
  }

  const toml::Loader& settings_;
  config::Fallbacks& fallbacks_;
};

std::string msText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("\"{}s\"", d.count() / 1000);
  return fmt::format("\"{}ms\"", d.count());
}

bool parseBias(std::string_view word, Bias& out) {
  static const std::map<std::string_view, Bias> kBiases = {{"", Bias::AsIs},
                                                           {"as-is", Bias::AsIs},
                                                           {"pull-up", Bias::PullUp},
                                                           {"pull-down", Bias::PullDown},
                                                           {"disable", Bias::Disable}};
  auto it = kBiases.find(word);
  if (it == kBiases.end()) return false;
  out = it->second;
  return true;
}

// One [pins.map.<number>] table; false when the pin stays log-only.
bool readLine(reader& r, int number, Line& line) {
  const std::string key = fmt::format("pins.map.{}", number);
  line.number = number;
  line.output = IsOutput(number);
  constexpr std::string_view kLineAllowed =
      "a whole number from 0 to 65535: the GPIO line offset, or the coil (outputs) or discrete "
      "input (inputs) address";
  const std::string logOnly = fmt::format("a log-only pin {}", number);
  std::int64_t offset = -1;
  if (!r.settings().IsSet(key + ".line")) {
    r.fallback(key + ".line", errors::New("missing"), kLineAllowed, logOnly);
    return false;
  }
  if (!r.decode(key + ".line", offset, kLineAllowed, logOnly)) return false;
  if (offset < 0 || offset > 65535) {
    r.fallback(key + ".line", errors::Newf("%d is out of range", offset), kLineAllowed, logOnly);
    return false;
  }
  line.offset = static_cast<unsigned>(offset);
  if (!r.decode(key + ".active_low", line.activeLow, "true or false", logOnly)) return false;
  std::string bias;
  if (!r.decode(key + ".bias", bias, "\"\", \"pull-up\", \"pull-down\" or \"disable\"", "as-is")) {
    return true;
  }
  if (!parseBias(bias, line.bias)) {
    r.fallback(key + ".bias", errors::Newf("unknown bias \"%s\"", bias),
               "\"\", \"pull-up\", \"pull-down\" or \"disable\"", "as-is");
  }
  return true;
}

void readMap(reader& r, PinSettings& s) {
  const toml::Value* map = r.settings().Get("pins.map");
  if (!map) return;
  if (!map->IsTable()) {
    r.fallback("pins.map", errors::New("not a table"), "tables [pins.map.<pin number>]",
               "no pin mapped");
    return;
  }
  // Outputs by line: two pins on one output line would switch each other.
  std::map<unsigned, int> outputLines;
  for (const auto& [name, value] : map->table) {
    const std::string key = "pins.map." + name;
    const int number = ParsePinNumber(name);
    if (number < 0 || !IsKnown(number)) {
      r.fallback(key, errors::Newf("%s is not a pin the controller uses", name),
                 "a pin number: outputs 54, 66, 67, 71, 72; inputs 69, 70, 73, 74, 75, 76, 77",
                 "nothing: the table is ignored");
      continue;
    }
    if (!value.IsTable()) {
      r.fallback(key, errors::New("not a table"), "a table with line, active_low and bias",
                 fmt::format("a log-only pin {}", number));
      continue;
    }
    Line line;
    if (!readLine(r, number, line)) continue;
    if (line.output) {
      auto [it, fresh] = outputLines.emplace(line.offset, number);
      if (!fresh) {
        r.fallback(key + ".line",
                   errors::Newf("line %d is pin %d's already", line.offset, it->second),
                   "a line no other output uses", fmt::format("a log-only pin {}", number));
        continue;
      }
    }
    s.lines.push_back(line);
  }
}

}  // namespace

std::string_view DriverName(DriverKind k) {
  switch (k) {
    case DriverKind::Log:
      return "log";
    case DriverKind::Gpiod:
      return "gpiod";
    case DriverKind::Modbus:
      return "modbus";
  }
  return "log";
}

PinSettings LoadPinSettings(const toml::Loader& settings, config::Fallbacks& fallbacks) {
  PinSettings s;
  reader r(settings, fallbacks);
#ifdef _WIN32
  constexpr std::string_view kDrivers = "\"log\" or \"modbus\"";
#else
  constexpr std::string_view kDrivers = "\"log\", \"gpiod\" or \"modbus\"";
#endif
  std::string driver = "log";
  if (r.decode("pins.driver", driver, kDrivers, "\"log\" (pins drive nothing)")) {
    if (driver == "log") {
      s.driver = DriverKind::Log;
    } else if (driver == "modbus") {
      s.driver = DriverKind::Modbus;
#ifndef _WIN32
    } else if (driver == "gpiod") {
      s.driver = DriverKind::Gpiod;
#endif
    } else {
      r.fallback("pins.driver", errors::Newf("unknown driver \"%s\"", driver), kDrivers,
                 "\"log\" (pins drive nothing)");
    }
  }
  r.duration("pins.held_open", s.heldOpen, std::chrono::milliseconds(1), msText(s.heldOpen));

  if (s.driver == DriverKind::Gpiod) {
    if (r.decode("pins.gpiod.chip", s.gpiod.chip, "a chip's name, path or label",
                 "\"gpiochip0\"") &&
        s.gpiod.chip.empty()) {
      r.fallback("pins.gpiod.chip", errors::New("empty"), "a chip's name, path or label",
                 "\"gpiochip0\"");
      s.gpiod.chip = "gpiochip0";
    }
  }

  if (s.driver == DriverKind::Modbus) {
    ModbusSettings& m = s.modbus;
    const std::string logDriver = "driver \"log\" (pins drive nothing)";
    (void)r.decode("pins.modbus.address", m.address, "\"host:port\" of a Modbus TCP module",
                   logDriver);
    (void)r.decode("pins.modbus.port", m.port, "the serial port of a Modbus RTU module", logDriver);
    if (!m.address.empty()) {
      const auto colon = m.address.rfind(':');
      std::uint64_t port = 0;
      const std::string_view digits = std::string_view(m.address).substr(colon + 1);
      const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      const bool ok = colon != std::string::npos && colon > 0 && err == std::errc() &&
                      end == digits.data() + digits.size() && config::UsablePort(port);
      if (!ok) {
        r.fallback("pins.modbus.address", errors::New("not host:port with a port from 1 to 65535"),
                   "\"host:port\" of a Modbus TCP module", logDriver);
        m.address.clear();
      }
    }
    if (m.address.empty() && m.port.empty()) {
      if (!settings.IsSet("pins.modbus.address")) {
        r.fallback("pins.modbus.address",
                   errors::New("neither an address (TCP) nor a port (RTU) is set"),
                   "\"host:port\" of a Modbus TCP module, or pins.modbus.port", logDriver);
      }
      s.driver = DriverKind::Log;
    }
    std::int64_t baud = m.baud, unit = m.unit;
    if (r.decode("pins.modbus.baud", baud, "a baud rate such as 9600 or 19200", "9600")) {
      if (baud < 300 || baud > 4000000) {
        r.fallback("pins.modbus.baud", errors::Newf("%d is not a baud rate", baud),
                   "a baud rate such as 9600 or 19200", "9600");
      } else {
        m.baud = static_cast<int>(baud);
      }
    }
    std::string parity(1, m.parity);
    if (r.decode("pins.modbus.parity", parity, "\"N\", \"E\" or \"O\"", "\"N\"")) {
      if (parity == "N" || parity == "E" || parity == "O") {
        m.parity = parity[0];
      } else {
        r.fallback("pins.modbus.parity", errors::Newf("unknown parity \"%s\"", parity),
                   "\"N\", \"E\" or \"O\"", "\"N\"");
      }
    }
    if (r.decode("pins.modbus.unit", unit, "a unit id from 0 to 247", "1")) {
      if (unit < 0 || unit > 247) {
        r.fallback("pins.modbus.unit", errors::Newf("%d is out of range", unit),
                   "a unit id from 0 to 247", "1");
      } else {
        m.unit = static_cast<int>(unit);
      }
    }
    r.duration("pins.modbus.poll", m.poll, std::chrono::milliseconds(1), msText(m.poll));
    r.duration("pins.modbus.timeout", m.timeout, std::chrono::milliseconds(1), msText(m.timeout));
  }

  if (s.driver != DriverKind::Log) readMap(r, s);
  return s;
}

PinSettings LoadPinSettings(const toml::Loader& settings) {
  config::Fallbacks fallbacks;
  PinSettings s = LoadPinSettings(settings, fallbacks);
  for (const auto& f : fallbacks) {
    log::Error().Err(f.err).Str("allowed", f.allowed).Str("used", f.used).Msg("bad pin setting");
  }
  return s;
}

}  // namespace terminal::gpio
