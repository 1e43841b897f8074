// Pins on a Modbus I/O module, TCP or RTU: outputs are coils, inputs discrete inputs read every
// poll period. A module that stops answering is reached again with growing pauses; meanwhile
// switching an output fails, and on reconnecting every output is written as last wanted (an
// output that could not be switched on stays off).
#pragma once

#include <memory>

#include "pkg/terminal/gpio/driver.h"
#include "pkg/terminal/gpio/settings.h"

namespace terminal::gpio {

// Errors: an address or port libmodbus cannot take. A module that does not answer is not one.
platform::errors::Result<std::unique_ptr<Driver>> NewModbusDriver(const ModbusSettings& settings);

}  // namespace terminal::gpio
