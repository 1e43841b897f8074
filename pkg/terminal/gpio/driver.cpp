#include "pkg/terminal/gpio/gpio.h"
#include "pkg/terminal/gpio/modbus.h"
#ifndef _WIN32
#include "pkg/terminal/gpio/gpiod_linux.h"
#endif

namespace terminal::gpio {

namespace errors = platform::errors;

errors::Result<std::unique_ptr<Driver>> NewDriver(const PinSettings& settings) {
  switch (settings.driver) {
    case DriverKind::Log:
      return std::unique_ptr<Driver>();
    case DriverKind::Modbus:
      return NewModbusDriver(settings.modbus);
    case DriverKind::Gpiod:
#ifndef _WIN32
      return NewGpiodDriver(settings.gpiod);
#else
      break;  // the settings never choose it here
#endif
  }
  return errors::Fail(errors::New("the gpiod driver is not built into this program"));
}

}  // namespace terminal::gpio
