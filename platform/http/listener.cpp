/*
 * Opens a listening TCP socket for a "host:port" text and owns it in a move-only Listener that
 * closes the socket when destroyed. Listen splits host from port at the last colon and strips
 * brackets from an IPv6 host. It then resolves the address with getaddrinfo and calls socket,
 * bind, listen and getsockname in that order. The address getsockname reports, formatted by
 * FormatAddress, becomes the Listener's address, so a port of 0 shows the port the system picked.
 * Every failure returns an error naming the address and the failing step.
 */
#include <memory>

#include <fmt/format.h>

#include "platform/http/asio.h"  // the system's socket declarations, whichever the system
#include "platform/http/server.h"
#include "platform/http/socket.h"

namespace platform::http {

const errors::Error ErrAddressInUse = errors::New("address already in use");

// Closes the socket this listener held before taking the other's, and leaves the other with
// kNoSocket so its destructor closes nothing; the self check keeps the socket from being closed
// and then kept.
Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ != kNoSocket) sys::CloseSocket(fd_);
    fd_ = std::exchange(o.fd_, kNoSocket);
    addr_ = std::move(o.addr_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ != kNoSocket) sys::CloseSocket(fd_);
}

std::string FormatAddress(const sockaddr& sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa.sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
  ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
  return fmt::format("{}:{}", host, ntohs(in->sin_port));
}

errors::Result<Listener> Listen(std::string_view address) {
  const std::string addr(address);
  auto fail = [&](std::string_view op, int err) {
    // Typed, so that a caller can wait for the port without reading the text; the text is the
    // same on every system.
    if (sys::AddressInUse(err)) {
      return errors::Fail(errors::WrapText(
          fmt::format("listen tcp {}: {}: {}", addr, op, ErrAddressInUse.Text()), ErrAddressInUse));
    }
    return errors::Fail(
        errors::New(fmt::format("listen tcp {}: {}: {}", addr, op, sys::ErrorText(err))));
  };
  // The last colon splits, so an IPv6 host keeps its own colons: "[::1]:8080" gives host "[::1]"
  // and port "8080".
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::Fail(
        errors::Newf("listen tcp %s: address %s: missing port in address", addr, addr));
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // An empty host, as in ":8080", binds every IPv4 address.
  if (host.empty()) host = "0.0.0.0";
  if (auto err = sys::StartSockets()) return errors::Fail(errors::Wrap("listen tcp " + addr, err));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV makes a named port such as "http" fail the lookup instead of being resolved.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return errors::Fail(
        errors::Newf("listen tcp %s: lookup %s: %s", addr, host, ::gai_strerror(rc)));
  }
  // Frees the lookup's list on every return below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);

  // The Listener exists before the socket opens, so each early return below closes the socket
  // through its destructor.
  Listener l;
  // Only the first address the lookup returns is tried.
  l.fd_ = sys::OpenSocket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (l.fd_ == kNoSocket) return fail("socket", sys::LastError());
  sys::AllowRebind(l.fd_);
  // Asio's socket type is the system's (int or SOCKET): the casts below only restore it.
  using Raw = boost::asio::ip::tcp::socket::native_handle_type;
  const auto raw = static_cast<Raw>(l.fd_);
  if (::bind(raw, found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0)
    return fail("bind", sys::LastError());
  // SOMAXCONN asks for the largest backlog the system allows.
  if (::listen(raw, SOMAXCONN) != 0) return fail("listen", sys::LastError());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(raw, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return fail("getsockname", sys::LastError());
  l.addr_ = FormatAddress(reinterpret_cast<const sockaddr&>(ss));
  return l;
}

}  // namespace platform::http
