/*
 * Blocking HTTP test client over raw IPv4 POSIX sockets. Dial connects and sets a receive
 * time-out, and Send writes every byte. Read parses one response out of buf_, which fill() grows
 * one recv at a time; bytes past the end of a response stay in buf_ for the next Read on the same
 * connection. WaitClosed drains the socket until the peer ends it, and RoundTrip does one dial,
 * one send and one read.
 */
#include "platform/http/testclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::http::testing {

// Names compare case-insensitively and the first match wins; a missing header and an empty value
// both give "".
std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

// Unlike Get, this tells a header that is present with an empty value apart from one that is
// absent.
bool Response::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() &&
           ::strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

errors::Result<Client> Client::Dial(const std::string& addr,
                                    std::chrono::milliseconds readTimeout) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return errors::Fail(errors::New("bad address " + addr));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return errors::Fail(errors::New("bad address " + addr));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::Newf("socket: %s", std::strerror(errno)));
  // Once the descriptor is wrapped in c, the failure returns below close it through the
  // destructor.
  Client c(fd);
  timeval tv{};
  // For example, 1500 ms gives tv_sec 1 and tv_usec 500000; a recv that waits longer than this
  // fails, so fill and WaitClosed return instead of blocking forever.
  tv.tv_sec = readTimeout.count() / 1000;
  tv.tv_usec = (readTimeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return errors::Fail(errors::Newf("connect: %s", std::strerror(errno)));
  }
  return c;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

errors::Error Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, sending to a closed peer fails with EPIPE rather than raising SIGPIPE; a
    // partial send removes the sent prefix and loops.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Newf("send: %s", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

errors::Error Client::fill() {
  char tmp[8192];
  for (;;) {
    // A single recv appends whatever arrived, at least one byte; 0 means the peer closed the
    // connection.
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return {};
    }
    if (n == 0) return errors::New("connection closed");
    if (errno == EINTR) continue;
    return errors::Newf("recv: %s", std::strerror(errno));
  }
}

errors::Result<Response> Client::Read(bool head) {
  std::size_t end;
  // Keeps reading until the blank line that ends the headers is in buf_.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (auto err = fill()) return errors::Fail(err);
  }
  std::string header = buf_.substr(0, end);
  // The + 4 also drops the CRLFCRLF separator, so buf_ now starts at the body.
  buf_.erase(0, end + 4);
  Response r;
  std::size_t lineEnd = header.find("\r\n");
  std::string statusLine = header.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  if (statusLine.size() < 12 || statusLine.compare(0, 5, "HTTP/") != 0) {
    return errors::Fail(errors::New("bad status line: " + statusLine));
  }
  // The fixed offsets follow "HTTP/1.1 200 OK": the status is at 9..11 and the reason starts at
  // 13, and "HTTP/1.1 404", at exactly 12 characters, gets an empty reason.
  r.status = std::stoi(statusLine.substr(9, 3));
  r.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
  // With no CRLF, the header block is just the status line and there are no header lines.
  std::size_t pos = lineEnd == std::string::npos ? header.size() : lineEnd + 2;
  while (pos < header.size()) {
    std::size_t e = header.find("\r\n", pos);
    if (e == std::string::npos) e = header.size();
    std::string line = header.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return errors::Fail(errors::New("bad header line: " + line));
    // Spaces after the colon are skipped, so "Content-Length:  12" stores "12".
    std::size_t vstart = line.find_first_not_of(' ', colon + 1);
    r.headers.emplace_back(line.substr(0, colon),
                           vstart == std::string::npos ? "" : line.substr(vstart));
    // On the last line e equals header.size(), so pos moves past the end and the loop stops.
    pos = e + 2;
  }
  // HEAD, 1xx, 204 and 304 responses have no body; every other response must carry Content-Length
  // to be read.
  if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
  std::string cl = r.Get("Content-Length");
  if (cl.empty()) return errors::Fail(errors::New("response without Content-Length"));
  std::size_t want = std::stoul(cl);
  // Any bytes beyond want stay in buf_ as the start of a later response.
  while (buf_.size() < want) {
    if (auto err = fill()) return errors::Fail(err);
  }
  r.body = buf_.substr(0, want);
  buf_.erase(0, want);
  return r;
}

// Returns true once the peer has closed, either cleanly or by reset; data still arriving is thrown
// away, and a time-out or other error gives false.
bool Client::WaitClosed() {
  char tmp[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno == ECONNRESET || errno == EPIPE;
  }
}

errors::Result<Response> RoundTrip(const std::string& addr, std::string_view request) {
  auto c = Client::Dial(addr);
  if (!c) return errors::Fail(c.error());
  if (auto err = c->Send(request)) return errors::Fail(err);
  // A request starting with "HEAD " tells Read not to wait for a body; c's socket is closed when
  // the function returns.
  return c->Read(request.starts_with("HEAD "));
}

}  // namespace platform::http::testing
