#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "platform/http/server.h"

namespace platform::http {

const errors::Error ErrAddressInUse = errors::New("address already in use");

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    addr_ = std::move(o.addr_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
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
    std::string text = fmt::format("listen tcp {}: {}: {}", addr, op, errors::SysText(err));
    // Typed, so that a caller can wait for the port without reading the text.
    if (err == EADDRINUSE) return errors::Fail(errors::WrapText(std::move(text), ErrAddressInUse));
    return errors::Fail(errors::New(std::move(text)));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::Fail(
        errors::Newf("listen tcp %s: address %s: missing port in address", addr, addr));
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return errors::Fail(
        errors::Newf("listen tcp %s: lookup %s: %s", addr, host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);

  Listener l;
  l.fd_ = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (l.fd_ < 0) return fail("socket", errno);
  // Lets a restarted program bind while old connections are in TIME_WAIT; a live listener on
  // the port still makes bind fail.
  int one = 1;
  ::setsockopt(l.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(l.fd_, found->ai_addr, found->ai_addrlen) != 0) return fail("bind", errno);
  if (::listen(l.fd_, SOMAXCONN) != 0) return fail("listen", errno);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(l.fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return fail("getsockname", errno);
  l.addr_ = FormatAddress(reinterpret_cast<const sockaddr&>(ss));
  return l;
}

}  // namespace platform::http
