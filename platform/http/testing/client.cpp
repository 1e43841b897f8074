/*
 * HTTP test client built on Boost.Asio rather than raw sockets. Each Client owns a Conn holding an
 * io_context and a TCP socket. Connecting and writing are synchronous, while each read is started
 * asynchronously and the context is run for at most the time-out. fill and WaitClosed read only
 * through Conn::readSome; Read parses one response from buf_ and leaves any bytes past it for the
 * next Read on the same connection.
 */
#include "platform/http/testing/client.h"

#include <algorithm>

#include "platform/http/asio.h"

namespace platform::http::testing {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Lowercases ASCII letters only and ignores locale; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool Response::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// Reads run on a context of their own, so that each can be given up after the time-out.
struct Client::Conn {
  explicit Conn(std::chrono::milliseconds t) : timeout(t) {}

  // The completion handler writes into locals captured by reference, so it must have run or been
  // cancelled before this function returns.
  std::size_t readSome(char* data, std::size_t size, error_code& ec) {
    bool done = false;
    std::size_t got = 0;
    sock.async_read_some(asio::buffer(data, size), [&](const error_code& e, std::size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    // restart is needed because a previous run that ran out of work leaves the context stopped,
    // and run_for would then return at once.
    ioc.restart();
    ioc.run_for(timeout);
    // On a time-out the read is cancelled and run() waits for its handler to finish, so the
    // handler never touches this frame's locals after they are gone; ec is then replaced with
    // timed_out.
    if (!done) {
      error_code ignored;
      sock.cancel(ignored);
      ioc.restart();
      ioc.run();
      ec = asio::error::timed_out;
    }
    return got;
  }

  // ioc is declared before sock, so the socket is built after its context and destroyed before it.
  asio::io_context ioc;
  asio::ip::tcp::socket sock{ioc};
  std::chrono::milliseconds timeout;
};

// Defining the constructors and destructor here, where Conn is a complete type, lets
// unique_ptr<Conn> destroy it; being held by pointer, Conn stays in place when a Client is moved.
Client::Client(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
Client::Client(Client&& o) noexcept = default;
Client::~Client() = default;

errors::Result<Client> Client::Dial(const std::string& addr,
                                    std::chrono::milliseconds readTimeout) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return errors::Fail(errors::New("bad address " + addr));
  error_code ec;
  // Accepts only a dotted IPv4 host; the port is whatever follows the last colon.
  auto ip = asio::ip::make_address_v4(addr.substr(0, colon), ec);
  if (ec) return errors::Fail(errors::New("bad address " + addr));
  asio::ip::tcp::endpoint to(ip, static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
  auto conn = std::make_unique<Conn>(readTimeout);
  // The connect is synchronous and not bounded by the time-out; only reads are.
  if (conn->sock.connect(to, ec)) return errors::Fail(errors::Newf("connect: %s", ec.message()));
  return Client(std::move(conn));
}

errors::Error Client::Send(std::string_view bytes) {
  error_code ec;
  // asio::write keeps writing until every byte has gone out or an error occurs.
  asio::write(conn_->sock, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return errors::Newf("send: %s", ec.message());
  return {};
}

errors::Error Client::fill() {
  char tmp[8192];
  error_code ec;
  std::size_t n = conn_->readSome(tmp, sizeof tmp, ec);
  if (n > 0) {
    buf_.append(tmp, n);
    return {};
  }
  // End of stream reads as a closed connection; a time-out from readSome and any other error are
  // reported as recv failures.
  if (ec == asio::error::eof) return errors::New("connection closed");
  return errors::Newf("recv: %s", ec.message());
}

errors::Result<Response> Client::Read(bool head) {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (auto err = fill()) return errors::Fail(err);
  }
  std::string header = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  Response r;
  std::size_t lineEnd = header.find("\r\n");
  std::string statusLine = header.substr(0, lineEnd);
  // "HTTP/1.1 200 OK"
  if (statusLine.size() < 12 || statusLine.compare(0, 5, "HTTP/") != 0) {
    return errors::Fail(errors::New("bad status line: " + statusLine));
  }
  r.status = std::stoi(statusLine.substr(9, 3));
  r.reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
  std::size_t pos = lineEnd == std::string::npos ? header.size() : lineEnd + 2;
  while (pos < header.size()) {
    std::size_t e = header.find("\r\n", pos);
    if (e == std::string::npos) e = header.size();
    std::string line = header.substr(pos, e - pos);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return errors::Fail(errors::New("bad header line: " + line));
    std::size_t vstart = line.find_first_not_of(' ', colon + 1);
    r.headers.emplace_back(line.substr(0, colon),
                           vstart == std::string::npos ? "" : line.substr(vstart));
    pos = e + 2;
  }
  // HEAD, 1xx, 204 and 304 responses end after the headers; any other response needs
  // Content-Length.
  if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
  std::string cl = r.Get("Content-Length");
  if (cl.empty()) return errors::Fail(errors::New("response without Content-Length"));
  std::size_t want = std::stoul(cl);
  // Bytes beyond want remain in buf_ for the next Read.
  while (buf_.size() < want) {
    if (auto err = fill()) return errors::Fail(err);
  }
  r.body = buf_.substr(0, want);
  buf_.erase(0, want);
  return r;
}

// Drains and discards data until the peer ends the connection; a time-out gives timed_out and so
// returns false.
bool Client::WaitClosed() {
  char tmp[4096];
  for (;;) {
    error_code ec;
    std::size_t n = conn_->readSome(tmp, sizeof tmp, ec);
    if (n > 0) continue;
    // A reset shows as an abort on some systems.
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::broken_pipe;
  }
}

errors::Result<Response> RoundTrip(const std::string& addr, std::string_view request) {
  auto c = Client::Dial(addr);
  if (!c) return errors::Fail(c.error());
  if (auto err = c->Send(request)) return errors::Fail(err);
  // A request starting with "HEAD " tells Read not to expect a body; the connection closes when c
  // goes out of scope.
  return c->Read(request.starts_with("HEAD "));
}

}  // namespace platform::http::testing
