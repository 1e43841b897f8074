#include "platform/serial/errors.h"

namespace platform::serial {

std::string_view CodeText(ErrorCode code) {
  switch (code) {
    case ErrorCode::PortBusy:
      return "Serial port busy";
    case ErrorCode::PortNotFound:
      return "Serial port not found";
    case ErrorCode::InvalidSerialPort:
      return "Invalid serial port";
    case ErrorCode::PermissionDenied:
      return "Permission denied";
    case ErrorCode::InvalidSpeed:
      return "Port speed invalid or not supported";
    case ErrorCode::InvalidDataBits:
      return "Port data bits invalid or not supported";
    case ErrorCode::InvalidParity:
      return "Port parity invalid or not supported";
    case ErrorCode::InvalidStopBits:
      return "Port stop bits invalid or not supported";
    case ErrorCode::InvalidTimeoutValue:
      return "Timeout value invalid or not supported";
    case ErrorCode::ErrorEnumeratingPorts:
      return "Could not enumerate serial ports";
    case ErrorCode::PortClosed:
      return "Port has been closed";
    case ErrorCode::FunctionNotImplemented:
      return "Function not implemented";
  }
  return "Other error";
}

std::string PortError::Text() const {
  std::string text(CodeText(code_));
  if (cause_) {
    text += ": ";
    text += cause_.Text();
  }
  return text;
}

errors::Error NewPortError(ErrorCode code, errors::Error cause) {
  return errors::Make<PortError>(code, std::move(cause));
}

bool HasCode(const errors::Error& err, ErrorCode code) {
  // Not As<PortError>: the first port error of the chain may carry another code than a later one.
  for (errors::Error e = err; e; e = e.get()->Unwrap()) {
    if (auto* pe = dynamic_cast<const PortError*>(e.get()); pe && pe->Code() == code) return true;
  }
  return false;
}

}  // namespace platform::serial
