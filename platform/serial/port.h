// A serial port opened by name. Real ports and pseudo-terminals behave alike.
//
//   auto port = serial::Open("/dev/ttyACM0", serial::Mode{});
//   if (!port) return errors::Wrap("could not open port", port.error());
//   auto n = (*port)->Read(buf);   // waits until a byte arrives or Close is called elsewhere
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"

namespace platform::serial {

// Numbered as callers store them in settings: parity 0 none .. 4 space, stop bits 0 one,
// 1 one and a half, 2 two.
enum class Parity : int { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };
enum class StopBits : int { One = 0, OnePointFive = 1, Two = 2 };

// Line settings. The defaults are the readers' 9600 baud, 8N1. A port is always opened for reading
// and writing, for this process alone, without flow control and with DTR and RTS raised.
struct Mode {
  int baudRate = 9600;
  int dataBits = 8;
  Parity parity = Parity::None;
  StopBits stopBits = StopBits::One;
};

class Port {
 public:
  ~Port();  // closes the port
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  const std::string& Name() const { return name_; }

  // Waits, without a time limit, until at least one byte has arrived and gives what arrived, at
  // most buf.size() bytes. A Close from another task ends the wait with a PortClosed error; so does
  // the device going away (unplugged, or the far end of a pseudo-terminal closed), with the cause.
  // One read at a time.
  errors::Result<std::size_t> Read(std::span<char> buf);

  // Drops what the port has received and nobody has read yet.
  errors::Error ResetInputBuffer();

  // Closes the port; may be called from any task, also while a Read waits. Closing twice is fine.
  errors::Error Close();

 private:
  struct Impl;
  friend errors::Result<std::unique_ptr<Port>> Open(std::string_view name, const Mode& mode);
  Port(std::string name, std::unique_ptr<Impl> impl);

  std::string name_;
  std::unique_ptr<Impl> impl_;
};

// Opens the port at this path. Port errors: PortBusy when another process holds it, PortNotFound
// when it does not exist, PermissionDenied, InvalidSpeed .. InvalidStopBits for settings out of
// range, InvalidSerialPort when the file is not a serial line or refuses the settings.
errors::Result<std::unique_ptr<Port>> Open(std::string_view name, const Mode& mode = Mode{});

}  // namespace platform::serial
