#include "platform/serial/port.h"

// Boost 1.74 Asio needs <utility> before it under C++20 and later.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/serial_port.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/serial/errors.h"
#include "platform/serial/mode.h"
#include "platform/serial/termios.h"

namespace platform::serial {

namespace asio = boost::asio;

namespace {

const errors::Error ErrReadInProgress = errors::New("another read is waiting on this port");

errors::Error systemError(int err) { return errors::New(std::strerror(err)); }

errors::Error systemError(const boost::system::error_code& ec) { return errors::New(ec.message()); }

errors::Error openError(int err) {
  switch (err) {
    case ENOENT:
    case ENXIO:
    case ENODEV:
      return NewPortError(ErrorCode::PortNotFound);
    case EBUSY:
      return NewPortError(ErrorCode::PortBusy);
    case EACCES:
    case EPERM:
      return NewPortError(ErrorCode::PermissionDenied);
    default:
      return NewPortError(ErrorCode::InvalidSerialPort, systemError(err));
  }
}

// A read that fails this way will never succeed again on this descriptor: the device is gone.
bool isDisconnect(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return true;
  if (ec.category() != boost::system::system_category()) return false;
  return ec.value() == EIO || ec.value() == ENXIO || ec.value() == ENODEV;
}

}  // namespace

struct Port::Impl {
  asio::io_context io;
  asio::serial_port sp{io};
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;      // cleared by the first Close
  bool reading = false;  // a Read is running the io_context
  errors::Error closeErr;

  // Runs on the reading task when a read waits (posted by Close), otherwise on the closing task.
  void closeNow() {
    if (!sp.is_open()) return;
    // Exclusive use is a flag on the tty, not on our descriptor: clear it, or a pseudo-terminal
    // that stays open on the other side could never be reopened.
    ::ioctl(sp.native_handle(), TIOCNXCL);
    boost::system::error_code ec;
    sp.close(ec);
    if (ec) closeErr = systemError(ec);
  }

  errors::Error configure(const Mode& mode, const termios& current) {
    int fd = sp.native_handle();
    termios want = current;
    detail::ApplyMode(want, mode);
    if (::tcsetattr(fd, TCSANOW, &want) != 0) return systemError(errno);
    termios got{};
    if (::tcgetattr(fd, &got) != 0) return systemError(errno);
    if (!detail::SameFraming(want, got)) return errors::New("line settings not taken");

    int lines = TIOCM_DTR | TIOCM_RTS;
    // Pseudo-terminals and some adapters have no modem lines; nothing to raise there.
    if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
      return systemError(errno);
    return {};
  }
};

errors::Result<std::unique_ptr<Port>> Open(std::string_view name, const Mode& mode) {
  if (auto err = detail::Validate(mode)) return errors::Fail(err);

  std::string path(name);
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errors::Fail(openError(errno));
  // Check before touching anything: the line settings of a port someone else holds stay theirs.
  termios probe{};
  if (::tcgetattr(fd, &probe) != 0) {
    int err = errno;
    ::close(fd);
    return errors::Fail(NewPortError(ErrorCode::InvalidSerialPort, systemError(err)));
  }
  // TIOCEXCL keeps other users out but not root; the lock also keeps out a second open by us.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return errors::Fail(NewPortError(ErrorCode::PortBusy));
    return errors::Fail(NewPortError(ErrorCode::InvalidSerialPort, systemError(err)));
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    int err = errno;
    ::close(fd);
    return errors::Fail(NewPortError(ErrorCode::InvalidSerialPort, systemError(err)));
  }

  auto impl = std::make_unique<Port::Impl>();
  boost::system::error_code ec;
  impl->sp.assign(fd, ec);
  if (ec) {
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return errors::Fail(NewPortError(ErrorCode::InvalidSerialPort, systemError(ec)));
  }
  if (auto err = impl->configure(mode, probe)) {
    // Refused settings may be half applied: put the line back as we found it.
    ::tcsetattr(fd, TCSANOW, &probe);
    impl->closeNow();
    return errors::Fail(NewPortError(ErrorCode::InvalidSerialPort, err));
  }
  return std::unique_ptr<Port>(new Port(std::move(path), std::move(impl)));
}

Port::Port(std::string name, std::unique_ptr<Impl> impl)
    : name_(std::move(name)), impl_(std::move(impl)) {}

// A destructor has nobody to tell that closing failed; the descriptor is gone either way.
Port::~Port() { (void)Close(); }

errors::Result<std::size_t> Port::Read(std::span<char> buf) {
  Impl& im = *impl_;
  std::unique_lock lk(im.mu);
  if (!im.open) return errors::Fail(NewPortError(ErrorCode::PortClosed));
  if (im.reading) return errors::Fail(ErrReadInProgress);
  if (buf.empty()) return 0;

  boost::system::error_code ec;
  std::size_t n = 0;
  im.sp.async_read_some(asio::buffer(buf.data(), buf.size()),
                        [&](const boost::system::error_code& e, std::size_t k) {
                          ec = e;
                          n = k;
                        });
  im.reading = true;
  lk.unlock();
  // Runs until the read completes; a Close meanwhile posts the close here, which aborts the read.
  im.io.restart();
  im.io.run();
  lk.lock();
  bool closed = !im.open;
  // A Close that came after the read completed posted a close nobody ran: run it now.
  if (closed) im.closeNow();
  im.reading = false;
  im.cv.notify_all();

  if (!ec) return n;
  if (closed && ec == asio::error::operation_aborted)
    return errors::Fail(NewPortError(ErrorCode::PortClosed));
  // Reported as closed, so that callers drop the port and reopen it rather than read again and
  // again from a descriptor that answers at once with nothing.
  if (isDisconnect(ec))
    return errors::Fail(
        NewPortError(ErrorCode::PortClosed, errors::Wrap("device disconnected", systemError(ec))));
  return errors::Fail(systemError(ec));
}

errors::Error Port::ResetInputBuffer() {
  std::lock_guard lk(impl_->mu);
  if (!impl_->open) return NewPortError(ErrorCode::PortClosed);
  if (::tcflush(impl_->sp.native_handle(), TCIFLUSH) != 0) return systemError(errno);
  return {};
}

errors::Error Port::Close() {
  Impl& im = *impl_;
  std::unique_lock lk(im.mu);
  if (!im.open) return {};
  im.open = false;
  if (!im.reading) {
    im.closeNow();
    return im.closeErr;
  }
  asio::post(im.io, [&im] { im.closeNow(); });
  im.cv.wait(lk, [&im] { return !im.reading; });
  return im.closeErr;
}

}  // namespace platform::serial
