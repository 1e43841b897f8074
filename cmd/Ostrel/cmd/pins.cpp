#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "cmd/Ostrel/cmd/service.h"
#include "pkg/config/config.h"
#include "pkg/terminal/gpio/gpio.h"
#include "pkg/terminal/gpio/numbers.h"
#include "pkg/terminal/gpio/settings.h"

namespace cmd {

namespace gpio = terminal::gpio;

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n", text.c_str());
  std::exit(1);
}

}  // namespace

// For the installer at the door: switches one output on for a second, or tells an input's level,
// through the driver and map of the settings, as run would.
void pinsTestCommand(const Invocation& inv) {
  constexpr const char* kNumbers = "outputs 54, 66, 67, 71, 72; inputs 69, 70, 73, 74, 75, 76, 77";
  if (inv.args.size() != 1) fail(fmt::format("pins test takes one pin number ({})", kNumbers));
  const int number = gpio::ParsePinNumber(inv.args[0]);
  if (!gpio::IsKnown(number)) {
    fail(fmt::format("{} is not a pin the controller uses ({})", inv.args[0], kNumbers));
  }

  config::Fallbacks fallbacks;
  const gpio::PinSettings settings = gpio::LoadPinSettings(config::Settings(), fallbacks);
  for (const auto& f : fallbacks) {
    std::fprintf(stderr, "warning: %s; using %s\n", f.err.Text().c_str(), f.used.c_str());
  }
  if (settings.driver == gpio::DriverKind::Log) {
    fail(
        fmt::format("[pins] driver is \"log\": pin {} moves nothing (set driver and "
                    "[pins.map.{}])",
                    number, number));
  }
  const gpio::Line* line = nullptr;
  for (const auto& l : settings.lines) {
    if (l.number == number) line = &l;
  }
  if (!line) fail(fmt::format("pin {} is not mapped: add [pins.map.{}]", number, number));

  if (auto err = gpio::Configure(settings)) fail(err.Text());
  auto pins = gpio::New();
  if (!pins) fail(pins.error().Text());
  const std::string where =
      fmt::format("line {}{}", line->offset, line->activeLow ? ", active low" : "");
  auto pin = (*pins)->AddOutput(number);
  if (!line->output) {
    auto level = pin->Read();
    (*pins)->Release();
    if (!level) fail(level.error().Text());
    std::printf("pin %d (%s): %s\n", number, where.c_str(), gpio::LevelName(*level));
    return;
  }
  if (auto err = pin->TurnOn()) {
    (*pins)->Release();
    fail(err.Text());
  }
  std::printf("pin %d (%s): active for 1 second\n", number, where.c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto err = pin->TurnOff();
  (*pins)->Release();
  if (err) fail(err.Text());
  std::printf("pin %d (%s): inactive\n", number, where.c_str());
}

}  // namespace cmd
