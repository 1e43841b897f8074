/*
 * Linux versions of the socket helpers declared in the header, each a thin wrapper over a POSIX
 * call, with errno as the error source.
 */
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/http/socket.h"

namespace platform::http::sys {

// Nothing needs setting up here, so the result is always an empty error, meaning ready.
errors::Error StartSockets() { return {}; }

NativeSocket OpenSocket(int family, int type, int protocol) {
  // OR-ing SOCK_CLOEXEC into the type sets close-on-exec in the same call that creates the
  // descriptor; ::socket's result, -1 on failure, is returned unchanged.
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

void CloseSocket(NativeSocket s) { ::close(static_cast<int>(s)); }

void AllowRebind(NativeSocket s) {
  // A live listener on the port still makes bind fail; only TIME_WAIT leftovers are passed over.
  int one = 1;
  ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int LastError() { return errno; }

bool AddressInUse(int err) { return err == EADDRINUSE; }

std::string ErrorText(int err) { return errors::SysText(err); }

// shutdown ends traffic but does not release the descriptor, so its number cannot be reused while
// the owning thread still holds it and closes it later.
void Interrupt(NativeSocket s) { ::shutdown(static_cast<int>(s), SHUT_RDWR); }

bool TemporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

std::size_t DefaultMaxConnections() {
  rlimit rl{};
  // Worked numbers: rlim_cur 256 gives 128, 1024 gives 512, 100000 is capped at 512, and 1 gives
  // 0, raised to 1; an unlimited limit or a failed getrlimit falls back to 1024, giving 512.
  std::size_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = static_cast<std::size_t>(rl.rlim_cur);
  return std::clamp<std::size_t>(limit / 2, 1, 512);
}

}  // namespace platform::http::sys
