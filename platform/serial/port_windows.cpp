#include "platform/serial/port.h"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/serial/dcb.h"
#include "platform/serial/errors.h"
#include "platform/serial/mode.h"
#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace platform::serial {

namespace win = platform::windows;

namespace {

const errors::Error ErrReadInProgress = errors::New("another read is waiting on this port");

errors::Error systemError(DWORD code) { return errors::New(win::ErrorText(code)); }

errors::Error openError(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return NewPortError(ErrorCode::PortNotFound);
    // A COM port held by another process answers access denied.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return NewPortError(ErrorCode::PortBusy);
    default:
      return NewPortError(ErrorCode::InvalidSerialPort, systemError(code));
  }
}

// A read that fails this way will never succeed again on this handle: the device is gone (the
// USB serial drivers end pending reads of a removed device with these; Wine reports a line whose
// far end went away as a broken pipe).
bool isDisconnect(DWORD code) {
  switch (code) {
    case ERROR_BROKEN_PIPE:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_ACCESS_DENIED:
    case ERROR_OPERATION_ABORTED:
      return true;
    default:
      return false;
  }
}

// COM1 .. COM9 open by their bare names too, COM10 and above only through the device folder.
std::wstring devicePath(std::string_view name) {
  std::wstring path = win::Widen(name);
  if (path.starts_with(L"\\\\")) return path;
  return L"\\\\.\\" + path;
}

}  // namespace

struct Port::Impl {
  HANDLE h = INVALID_HANDLE_VALUE;
  HANDLE readDone = nullptr;  // event of the overlapped read
  HANDLE closing = nullptr;   // set by the first Close; a waiting read gives up on it
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;      // cleared by the first Close
  bool reading = false;  // a Read waits on the handle

  ~Impl() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (readDone) ::CloseHandle(readDone);
    if (closing) ::CloseHandle(closing);
  }

  bool closingSet() const { return ::WaitForSingleObject(closing, 0) == WAIT_OBJECT_0; }

  errors::Error configure(const Mode& mode) {
    DCB before{};
    before.DCBlength = sizeof before;
    // Refused by anything that is not a serial line.
    if (!::GetCommState(h, &before)) return systemError(::GetLastError());
    DCB want = before;
    detail::ApplyMode(want, mode);
    errors::Error err;
    DCB got{};
    got.DCBlength = sizeof got;
    if (!::SetCommState(h, &want)) {
      err = systemError(::GetLastError());
    } else if (!::GetCommState(h, &got)) {
      err = systemError(::GetLastError());
    } else if (!detail::SameFraming(want, got)) {
      err = errors::New("line settings not taken");
    }
    if (err) {
      // Refused settings may be half applied: put the line back as we found it.
      ::SetCommState(h, &before);
      return err;
    }
    // A read returns as soon as a byte is there, or waits for the first one; the total limit is
    // the largest there is (about 49 days), after which Read simply waits again.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = MAXDWORD - 1;
    if (!::SetCommTimeouts(h, &t)) return systemError(::GetLastError());
    // Line errors from before our time would otherwise stay pending.
    DWORD lineErrors = 0;
    ::ClearCommError(h, &lineErrors, nullptr);
    return {};
  }

  // Bytes received and not yet read; 0 when the driver does not say.
  DWORD queued() {
    COMSTAT st{};
    DWORD lineErrors = 0;
    return ::ClearCommError(h, &lineErrors, &st) ? st.cbInQue : 0;
  }

  // One ReadFile of at most n bytes, waiting until it completes or Close gives it up.
  errors::Result<std::size_t> readFile(char* to, DWORD n) {
    OVERLAPPED ov{};
    ov.hEvent = readDone;
    if (!::ReadFile(h, to, n, nullptr, &ov)) {
      DWORD err = ::GetLastError();
      if (err != ERROR_IO_PENDING) return failed(err);
    }
    HANDLE waits[] = {readDone, closing};
    DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    // Bytes that arrived together with the Close still count: the read ends with them.
    if (w != WAIT_OBJECT_0) ::CancelIoEx(h, &ov);
    DWORD got = 0;
    // Waits for a cancelled read to end too: ov and the buffer must outlive it.
    if (!::GetOverlappedResult(h, &ov, &got, TRUE)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_OPERATION_ABORTED && closingSet())
        return errors::Fail(NewPortError(ErrorCode::PortClosed));
      return failed(err);
    }
    return std::size_t{got};
  }

  // One Read, on the reading task: waits for the first byte, then gives what arrived with it.
  // It asks only for bytes that are there, or for one, rather than relying on the drivers' (and
  // Wine's) handling of the timeouts alone.
  errors::Result<std::size_t> read(std::span<char> buf) {
    DWORD room = static_cast<DWORD>(std::min<std::size_t>(buf.size(), MAXDWORD));
    for (;;) {
      DWORD waiting = queued();
      auto n = readFile(buf.data(), waiting > 0 ? std::min(room, waiting) : 1);
      if (!n) return n;
      if (*n == 0) {
        if (closingSet()) return errors::Fail(NewPortError(ErrorCode::PortClosed));
        continue;  // the total limit (weeks) ran out with nothing read: wait on
      }
      if (waiting > 0 || room == 1) return n;
      // The first byte after a wait: the rest of what the device sent came with it.
      DWORD more = std::min(room - 1, queued());
      if (more == 0) return n;
      auto rest = readFile(buf.data() + 1, more);
      // A failure now shows again at the next read; the byte we have is given first.
      return rest ? 1 + *rest : std::size_t{1};
    }
  }

  errors::Result<std::size_t> failed(DWORD code) {
    // Reported as closed, so that callers drop the port and reopen it rather than read again
    // and again from a handle that fails at once.
    if (isDisconnect(code))
      return errors::Fail(NewPortError(ErrorCode::PortClosed,
                                       errors::Wrap("device disconnected", systemError(code))));
    return errors::Fail(systemError(code));
  }
};

errors::Result<std::unique_ptr<Port>> Open(std::string_view name, const Mode& mode) {
  if (auto err = detail::Validate(mode)) return errors::Fail(err);

  auto impl = std::make_unique<Port::Impl>();
  // Share mode 0: nobody else may open the port while we hold it.
  impl->h = ::CreateFileW(devicePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (impl->h == INVALID_HANDLE_VALUE) return errors::Fail(openError(::GetLastError()));
  impl->readDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl->closing = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!impl->readDone || !impl->closing)
    return errors::Fail(NewPortError(ErrorCode::InvalidSerialPort,
                                     win::CallError("CreateEvent", ::GetLastError())));
  // The handle closes with impl on every failure.
  if (auto err = impl->configure(mode))
    return errors::Fail(NewPortError(ErrorCode::InvalidSerialPort, err));
  return std::unique_ptr<Port>(new Port(std::string(name), std::move(impl)));
}

Port::Port(std::string name, std::unique_ptr<Impl> impl)
    : name_(std::move(name)), impl_(std::move(impl)) {}

// A destructor has nobody to tell that closing failed; the handle is gone either way.
Port::~Port() { (void)Close(); }

errors::Result<std::size_t> Port::Read(std::span<char> buf) {
  Impl& im = *impl_;
  std::unique_lock lk(im.mu);
  if (!im.open) return errors::Fail(NewPortError(ErrorCode::PortClosed));
  if (im.reading) return errors::Fail(ErrReadInProgress);
  if (buf.empty()) return 0;
  im.reading = true;
  lk.unlock();
  auto got = im.read(buf);
  lk.lock();
  im.reading = false;
  im.cv.notify_all();
  return got;
}

errors::Error Port::ResetInputBuffer() {
  std::lock_guard lk(impl_->mu);
  if (!impl_->open) return NewPortError(ErrorCode::PortClosed);
  if (!::PurgeComm(impl_->h, PURGE_RXCLEAR)) return systemError(::GetLastError());
  return {};
}

errors::Error Port::Close() {
  Impl& im = *impl_;
  std::unique_lock lk(im.mu);
  if (!im.open) return {};
  im.open = false;
  // A read waiting (or about to wait) sees the event, cancels itself and lets go of the handle.
  ::SetEvent(im.closing);
  im.cv.wait(lk, [&im] { return !im.reading; });
  HANDLE h = std::exchange(im.h, INVALID_HANDLE_VALUE);
  if (!::CloseHandle(h)) return systemError(::GetLastError());
  return {};
}

}  // namespace platform::serial
