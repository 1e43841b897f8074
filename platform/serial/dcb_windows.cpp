#include "platform/serial/dcb_windows.h"

namespace platform::serial::detail {

void ApplyMode(DCB& d, const Mode& mode) {
  d.DCBlength = sizeof d;
  d.BaudRate = static_cast<DWORD>(mode.baudRate);
  d.ByteSize = static_cast<BYTE>(mode.dataBits);
  // Windows numbers parity (NOPARITY .. SPACEPARITY) and stop bits (ONESTOPBIT .. TWOSTOPBITS)
  // as Mode does.
  d.Parity = static_cast<BYTE>(mode.parity);
  d.StopBits = static_cast<BYTE>(mode.stopBits);
  d.fBinary = TRUE;
  d.fParity = mode.parity != Parity::None;
  d.fOutxCtsFlow = FALSE;
  d.fOutxDsrFlow = FALSE;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fDsrSensitivity = FALSE;
  d.fTXContinueOnXoff = TRUE;
  d.fOutX = FALSE;
  d.fInX = FALSE;
  d.fErrorChar = FALSE;
  d.fNull = FALSE;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  // Otherwise a framing or parity error stops every read until the error is cleared.
  d.fAbortOnError = FALSE;
}

bool SameFraming(const DCB& want, const DCB& got) {
  return want.BaudRate == got.BaudRate && want.ByteSize == got.ByteSize &&
         want.Parity == got.Parity && want.StopBits == got.StopBits;
}

}  // namespace platform::serial::detail
