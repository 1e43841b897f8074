#include "tests/support/http_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

// Boost 1.74 Asio needs <utility> first under C++20.
#include <utility>

#include <boost/asio.hpp>

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// How often a connection that waits looks whether the server is stopping.
constexpr std::chrono::milliseconds kSlice{50};
}  // namespace

// The listener runs on a thread of its own; each connection is served on its own thread with a
// context of its own, so that every wait can be given up without help from another thread.
struct HttpServer::Net {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

struct HttpServer::Peer {
  enum class Got { Data, Closed, Timeout };

  // Up to limit for input; Data with n > 0, Closed when the client closed or failed.
  Got readFor(char* data, std::size_t size, std::size_t& n, std::chrono::milliseconds limit) {
    bool done = false;
    error_code ec;
    n = 0;
    sock.async_read_some(asio::buffer(data, size), [&](const error_code& e, std::size_t got) {
      ec = e;
      n = got;
      done = true;
    });
    ioc.restart();
    ioc.run_for(limit);
    if (!done) {
      error_code ignored;
      sock.cancel(ignored);
      ioc.restart();
      ioc.run();
      if (n == 0) return Got::Timeout;
    }
    return n > 0 ? Got::Data : Got::Closed;
  }

  // Input until the client closes or the server stops; what comes meanwhile is dropped.
  void waitClosed(const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
    char chunk[4096];
    const bool forever = limit == std::chrono::milliseconds::max();
    const auto until = std::chrono::steady_clock::now() + (forever ? kSlice : limit);
    while (!stopping) {
      // Rounded up: a remainder truncated to 0 ms would end the wait before its time.
      auto left = forever ? kSlice
                          : std::chrono::ceil<std::chrono::milliseconds>(
                                until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      std::size_t n = 0;
      if (readFor(chunk, sizeof chunk, n, std::min(left, kSlice)) == Got::Closed) return;
    }
  }

  void sendAll(const std::string& data) {
    error_code ec;
    asio::write(sock, asio::buffer(data), ec);
  }

  asio::io_context ioc;
  tcp::socket sock{ioc};
};

bool Request::Has(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return h.first == lower(name); });
}

std::string Request::Get(const std::string& name) const {
  for (const auto& h : headers)
    if (h.first == lower(name)) return h.second;
  return {};
}

HttpServer::HttpServer(Handler handler)
    : net_(std::make_unique<Net>()), handler_(std::move(handler)) {
  error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), 0);
  net_->acceptor.open(at.protocol(), ec);
  if (!ec) net_->acceptor.bind(at, ec);
  if (!ec) net_->acceptor.listen(64, ec);
  if (ec) throw std::runtime_error("test server: cannot listen: " + ec.message());
  port_ = net_->acceptor.local_endpoint().port();
  accept();
  acceptor_ = std::thread([this] { net_->ioc.run(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  asio::post(net_->ioc, [this] {
    error_code ec;
    net_->acceptor.close(ec);
  });
  acceptor_.join();
  // Each connection sees stopping_ within a slice of its wait.
  for (auto& w : workers_) w.join();
  open_.clear();
}

std::vector<Request> HttpServer::Requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

void HttpServer::SetHandler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void HttpServer::accept() {
  auto peer = std::make_shared<Peer>();
  net_->acceptor.async_accept(peer->sock, [this, peer](const error_code& ec) {
    if (stopping_ || !net_->acceptor.is_open()) return;
    if (!ec) {
      std::lock_guard lk(mu_);
      open_.push_back(peer);
      workers_.emplace_back([this, p = peer.get()] { serve(*p); });
    }
    accept();
  });
}

void HttpServer::serve(Peer& peer) {
  std::string buf;
  char chunk[4096];
  // One request per connection is all the clients under test make.
  size_t headerEnd;
  while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (stopping_) return;
    std::size_t n = 0;
    auto got = peer.readFor(chunk, sizeof chunk, n, kSlice);
    if (got == Peer::Got::Closed) return;
    buf.append(chunk, n);
  }
  Request req;
  std::string head = buf.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  auto sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t contentLength = 0;
  for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      if (name == "content-length") contentLength = std::stoul(value);
      req.headers.emplace_back(name, value);
    }
    pos = next;
  }
  req.body = buf.substr(headerEnd + 4);
  while (req.body.size() < contentLength && !stopping_) {
    std::size_t n = 0;
    auto got = peer.readFor(chunk, sizeof chunk, n, kSlice);
    if (got == Peer::Got::Closed) break;
    req.body.append(chunk, n);
  }

  Handler handler;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  Response resp = handler(req);
  if (resp.delay.count() > 0) peer.waitClosed(stopping_, resp.delay);
  if (resp.never) {
    // Hold the connection until the client gives up or the server stops.
    peer.waitClosed(stopping_, std::chrono::milliseconds::max());
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " Status\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (resp.truncate) {
    out += resp.body.substr(0, resp.body.size() / 2);
    peer.sendAll(out);
    peer.waitClosed(stopping_, std::chrono::milliseconds::max());
    return;
  }
  out += resp.body;
  peer.sendAll(out);
  error_code ec;
  peer.sock.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace testsupport
