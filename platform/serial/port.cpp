// The port's parts that are alike on every system. The system's own part (Port::Impl, Open,
// ResetInputBuffer, Close) is port_linux.inc or port_windows.inc, made one unit with this file:
// the constructor, destructor and Read need its Impl.
#include "platform/serial/port.h"

#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "platform/serial/errors.h"

#ifdef _WIN32
#include "platform/serial/port_windows.inc"
#else
#include "platform/serial/port_linux.inc"
#endif

namespace platform::serial {

namespace {

const errors::Error ErrReadInProgress = errors::New("another read is waiting on this port");

}  // namespace

Port::Port(std::string name, std::unique_ptr<Impl> impl)
    : name_(std::move(name)), impl_(std::move(impl)) {}

// A destructor has nobody to tell that closing failed; what the system held for the port is gone
// either way.
Port::~Port() { (void)Close(); }

errors::Result<std::size_t> Port::Read(std::span<char> buf) {
  Impl& im = *impl_;
  std::unique_lock lk(im.mu);
  if (!im.open) return errors::Fail(NewPortError(ErrorCode::PortClosed));
  if (im.reading) return errors::Fail(ErrReadInProgress);
  if (buf.empty()) return 0;
  return im.read(lk, buf);
}

}  // namespace platform::serial
