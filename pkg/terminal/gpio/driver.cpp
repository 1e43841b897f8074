#include "pkg/terminal/gpio/gpio.h"
#include "pkg/terminal/gpio/modbus.h"

namespace terminal::gpio {

namespace errors = platform::errors;

errors::Result<std::unique_ptr<Driver>> NewDriver(const PinSettings& settings) {
  switch (settings.driver) {
    case DriverKind::Log:
      return std::unique_ptr<Driver>();
    case DriverKind::Modbus:
      return NewModbusDriver(settings.modbus);
    case DriverKind::Gpiod:
      break;
  }
  return errors::Fail(errors::New("the gpiod driver is not built into this program"));
}

}  // namespace terminal::gpio
