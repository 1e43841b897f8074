#include "platform/serial/mode.h"

#include <algorithm>
#include <iterator>

#include "platform/serial/errors.h"

namespace platform::serial::detail {

errors::Error Validate(const Mode& mode) {
  if (std::find(std::begin(kSpeeds), std::end(kSpeeds), mode.baudRate) == std::end(kSpeeds))
    return NewPortError(ErrorCode::InvalidSpeed);
  if (mode.dataBits < 5 || mode.dataBits > 8) return NewPortError(ErrorCode::InvalidDataBits);
  if (static_cast<int>(mode.parity) < 0 || static_cast<int>(mode.parity) > 4)
    return NewPortError(ErrorCode::InvalidParity);
  // Linux UARTs have no one-and-a-half stop bits; Windows keeps to the same settings.
  if (mode.stopBits != StopBits::One && mode.stopBits != StopBits::Two)
    return NewPortError(ErrorCode::InvalidStopBits);
  return {};
}

}  // namespace platform::serial::detail
