#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/http/socket.h"
#include "platform/windows/error.h"

namespace platform::http::sys {

errors::Error StartSockets() {
  // Never cleaned up: sockets may live until the process ends.
  static const int rc = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (rc != 0) return windows::CallError("WSAStartup", static_cast<unsigned long>(rc));
  return {};
}

NativeSocket OpenSocket(int family, int type, int protocol) {
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(s);
}

void CloseSocket(NativeSocket s) { ::closesocket(static_cast<SOCKET>(s)); }

void AllowRebind(NativeSocket s) {
  // SO_REUSEADDR here would let another process take over a port this one listens on. Exclusive
  // use refuses that, and a port whose old connections linger in TIME_WAIT binds again anyway.
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&one), sizeof one);
}

int LastError() { return ::WSAGetLastError(); }

bool AddressInUse(int err) { return err == WSAEADDRINUSE; }

std::string ErrorText(int err) { return windows::ErrorText(static_cast<unsigned long>(err)); }

void Interrupt(NativeSocket s) {
  auto sock = static_cast<SOCKET>(s);
  // A listener takes no shutdown here, and a connection's pending receive may outlive one:
  // cancelling every pending operation is what hands the socket back to the server's thread.
  ::shutdown(sock, SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock), nullptr);
}

bool TemporaryAcceptError(int err) {
  switch (err) {
    case WSAEINTR:
    case WSAEWOULDBLOCK:
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case WSAECONNABORTED:
    case WSAECONNRESET:
    case WSAETIMEDOUT:
    case ERROR_NETNAME_DELETED:
      return true;
    default:
      return false;
  }
}

bool OutOfDescriptors(int err) { return err == WSAEMFILE || err == WSAENOBUFS; }

// Windows sets no per-process limit on sockets to keep half of.
std::size_t DefaultMaxConnections() { return 512; }

}  // namespace platform::http::sys
