// Failures of the serial-port layer itself carry a numeric code that callers test for (a port
// closed under a waiting read, for one). Failures of the operating system are plain errors.
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace platform::serial {

enum class ErrorCode : int {
  PortBusy = 0,
  PortNotFound = 1,
  InvalidSerialPort = 2,
  PermissionDenied = 3,
  InvalidSpeed = 4,
  InvalidDataBits = 5,
  InvalidParity = 6,
  InvalidStopBits = 7,
  InvalidTimeoutValue = 8,
  ErrorEnumeratingPorts = 9,
  PortClosed = 10,
  FunctionNotImplemented = 11,
};

// The fixed text of a code; "Other error" for a number outside the table.
std::string_view CodeText(ErrorCode code);

class PortError : public errors::ErrorBase {
 public:
  explicit PortError(ErrorCode code, errors::Error cause = {})
      : code_(code), cause_(std::move(cause)) {}

  ErrorCode Code() const { return code_; }
  // The code's text, then ": " and the cause's text when there is a cause.
  std::string Text() const override;
  errors::Error Unwrap() const override { return cause_; }

 private:
  ErrorCode code_;
  errors::Error cause_;
};

errors::Error NewPortError(ErrorCode code, errors::Error cause = {});

// True when err is, or wraps, a port error with this code.
bool HasCode(const errors::Error& err, ErrorCode code);

}  // namespace platform::serial
