#include "platform/http/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "platform/http/asio.h"
#include "platform/log/log.h"

namespace platform::http {

const errors::Error ErrServerClosed = errors::New("http: Server closed");

namespace {

namespace log = platform::log;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date header value, RFC 7231 IMF-fixdate, independent of the locale.
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// A line break in a value would let a handler's text start a new header field.
std::string fieldValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

bool isHttpParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_buffer && ec != bhttp::error::need_more;
}

// Accept failures that say nothing about the listener itself: running out of descriptors or
// memory, or a client that went away before it was accepted.
bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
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

std::string endpointText(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

class Conn;

struct Server::Impl {
  Impl(Handler h, Options o)
      : handler(std::move(h)),
        opts(o),
        acceptor(asio::make_strand(ioc)),
        retry(acceptor.get_executor()) {}

  bool track(const std::shared_ptr<Conn>& c);
  void forget(Conn* c);
  std::vector<std::shared_ptr<Conn>> live();
  void accept();
  void onAccept(const error_code& ec, tcp::socket sock);
  void endAccept(errors::Error err);
  void closeListener();

  Handler handler;
  Options opts;
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::chrono::milliseconds retryDelay{0};
  std::vector<std::thread> threads;
  std::string addr;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool acceptEnded = false;
  errors::Error acceptErr;
  std::atomic<bool> shutting{false};
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
};

// One client connection; every step runs on the connection's strand.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server::Impl& srv, tcp::socket sock)
      : srv_(srv), remote_(endpointText(sock)), stream_(std::move(sock)) {}
  ~Conn() { srv_.forget(this); }

  void Start() {
    error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    waitRequest();
  }
  void CloseIfIdle() {
    if (idle_) close();
  }
  void Close() { close(); }
  auto Executor() { return stream_.get_executor(); }

 private:
  void waitRequest() {
    if (closed_) return;
    if (srv_.shutting.load()) {
      close();
      return;
    }
    if (buf_.size() > 0) {  // a pipelined request is already here
      readHeader();
      return;
    }
    idle_ = true;
    stream_.expires_after(first_ ? srv_.opts.readHeaderTimeout : srv_.opts.idleTimeout);
    stream_.async_read_some(buf_.prepare(4096),
                            beast::bind_front_handler(&Conn::onFirstBytes, shared_from_this()));
  }

  void onFirstBytes(error_code ec, std::size_t n) {
    idle_ = false;
    if (closed_) return;
    if (ec) {
      close();
      return;
    }
    buf_.commit(n);
    readHeader();
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        srv_.opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    // The declared length is judged against our own limit once the header is in, so that the
    // handler still sees the request.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(srv_.opts.readHeaderTimeout);
    bhttp::async_read_header(stream_, buf_, *parser_,
                             beast::bind_front_handler(&Conn::onHeader, shared_from_this()));
  }

  void onHeader(error_code ec, std::size_t) {
    if (closed_) return;
    if (ec == bhttp::error::header_limit)
      return answerError(431, "431 Request Header Fields Too Large");
    if (isHttpParseError(ec)) return answerError(400, "400 Bad Request");
    if (ec) return close();  // stalled, reset or gone before the header was complete

    auto& msg = parser_->get();
    version_ = msg.version();
    req_ = Request{};
    req_.Method = std::string(sv(msg.method_string()));
    req_.Target = std::string(sv(msg.target()));
    req_.ProtoMajor = version_ / 10;
    req_.ProtoMinor = version_ % 10;
    req_.RemoteAddr = remote_;
    for (const auto& f : msg) req_.Headers.Add(sv(f.name_string()), sv(f.value()));

    if (req_.ProtoMajor != 1) {
      version_ = 11;
      return answerError(505, "505 HTTP Version Not Supported");
    }
    std::size_t hosts = msg.count(bhttp::field::host);
    if (hosts > 1) return answerError(400, "400 Bad Request: too many Host headers");
    if (hosts == 0 && version_ >= 11)
      return answerError(400, "400 Bad Request: missing required Host header");
    auto url = ParseRequestURI(req_.Target);
    if (!url) return answerError(400, "400 Bad Request");
    req_.Url = std::move(*url);
    keepAlive_ = msg.keep_alive();
    headOnly_ = msg.method() == bhttp::verb::head;
    bodyUnread_ = false;

    bool expectContinue = false;
    if (auto it = msg.find(bhttp::field::expect); it != msg.end()) {
      if (!beast::iequals(it->value(), "100-continue"))
        return answerError(417, "417 Expectation Failed");
      expectContinue = version_ >= 11;
    }
    if (parser_->is_done()) return serve();
    auto declared = parser_->content_length();
    if (declared && *declared > srv_.opts.maxBodyBytes) {
      // Not worth receiving: the handler learns it is too large and the connection ends.
      req_.SetBodyError(ErrBodyTooLarge);
      bodyUnread_ = true;
      return serve();
    }
    if (expectContinue) {
      stream_.expires_after(srv_.opts.writeTimeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    parser_->body_limit(srv_.opts.maxBodyBytes);
    stream_.expires_after(srv_.opts.readTimeout);
    bhttp::async_read(stream_, buf_, *parser_,
                      beast::bind_front_handler(&Conn::onBody, shared_from_this()));
  }

  void onBody(error_code ec, std::size_t) {
    if (closed_) return;
    if (ec == bhttp::error::body_limit) {
      req_.SetBodyError(ErrBodyTooLarge);
      bodyUnread_ = true;
      return serve();
    }
    if (isHttpParseError(ec)) {
      // A broken chunked encoding: the handler decides how to answer a body it cannot have.
      req_.SetBodyError(errors::Newf("http: invalid request body: %s", ec.message()));
      bodyUnread_ = true;
      return serve();
    }
    if (ec) return close();  // stalled or gone while sending the body
    req_.SetBody(std::move(parser_->get().body()));
    serve();
  }

  void serve() {
    stream_.expires_never();
    ResponseWriter w;
    try {
      srv_.handler(w, req_);
    } catch (const std::exception& e) {
      log::Error().Str("error", e.what()).Msgf("http: panic serving %s", remote_);
      w = ResponseWriter{};
      WriteError(w, "Internal Server Error", 500);
      w.CloseAfterReply();
    } catch (...) {
      log::Error().Msgf("http: panic serving %s", remote_);
      w = ResponseWriter{};
      WriteError(w, "Internal Server Error", 500);
      w.CloseAfterReply();
    }
    bool keep = keepAlive_ && !bodyUnread_ && !w.Closing() && !req_.CloseAfterReply() &&
                !srv_.shutting.load();
    send(w.Status(), w.SentHeader(), w.Body(), keep);
  }

  // Answers a request the server itself refuses, then ends the connection.
  void answerError(int status, std::string_view text) {
    Header h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    headOnly_ = false;
    send(status, h, std::string(text), false);
  }

  void send(int status, const Header& h, std::string body, bool keep) {
    if (status < 100 || status > 999) status = 500;
    res_ = {};
    res_.version(version_);
    res_.result(static_cast<unsigned>(status));
    for (const auto& [name, value] : h.Fields()) {
      if (!validFieldName(name)) continue;
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding"))
        continue;
      if (beast::iequals(name, "Connection")) {
        if (value.find("close") != std::string::npos) keep = false;
        continue;
      }
      res_.insert(name, fieldValue(value));
    }
    if (res_.find(bhttp::field::date) == res_.end()) res_.set(bhttp::field::date, httpDate());
    const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    if (bodyAllowed) res_.body() = std::move(body);
    res_.keep_alive(keep);
    res_.prepare_payload();
    keepAlive_ = keep;
    stream_.expires_after(srv_.opts.writeTimeout);
    if (headOnly_) {
      sr_.emplace(res_);
      bhttp::async_write_header(stream_, *sr_,
                                beast::bind_front_handler(&Conn::onWrite, shared_from_this()));
    } else {
      bhttp::async_write(stream_, res_,
                         beast::bind_front_handler(&Conn::onWrite, shared_from_this()));
    }
  }

  void onWrite(error_code ec, std::size_t) {
    if (closed_) return;
    sr_.reset();
    res_ = {};
    parser_.reset();
    req_ = Request{};
    first_ = false;
    if (ec) return close();
    if (!keepAlive_) return linger();
    waitRequest();
  }

  // Ends the connection after its last answer: stop sending, then read and drop whatever the
  // client still sends until it closes, so that its unread input does not turn into a reset that
  // destroys the answer in flight.
  void linger() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream_.expires_after(srv_.opts.lingerTimeout);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](error_code ec, std::size_t) {
                              if (self->closed_) return;
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    idle_ = false;
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  Server::Impl& srv_;
  std::string remote_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bhttp::response<bhttp::string_body> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> sr_;
  Request req_;
  std::array<char, 4096> scratch_{};
  unsigned version_ = 11;
  bool idle_ = false;
  bool closed_ = false;
  bool first_ = true;
  bool keepAlive_ = false;
  bool headOnly_ = false;
  bool bodyUnread_ = false;
};

bool Server::Impl::track(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(mu);
  if (shutting.load()) return false;
  conns.emplace(c.get(), c);
  return true;
}

void Server::Impl::forget(Conn* c) {
  std::lock_guard lk(mu);
  conns.erase(c);
  cv.notify_all();
}

std::vector<std::shared_ptr<Conn>> Server::Impl::live() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lk(mu);
  for (auto& [p, w] : conns) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](const error_code& ec, tcp::socket sock) {
    onAccept(ec, std::move(sock));
  });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket sock) {
  if (shutting.load() || !acceptor.is_open()) return endAccept(ErrServerClosed);
  if (ec) {
    if (!temporaryAcceptError(ec))
      return endAccept(errors::Newf("accept tcp %s: %s", addr, ec.message()));
    retryDelay = retryDelay.count() == 0
                     ? std::chrono::milliseconds(5)
                     : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
    log::Error().Msgf("http: Accept error: %s; retrying in %dms", ec.message(), retryDelay.count());
    retry.expires_after(retryDelay);
    retry.async_wait([this](const error_code& wec) {
      if (wec || shutting.load() || !acceptor.is_open()) return endAccept(ErrServerClosed);
      accept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  auto c = std::make_shared<Conn>(*this, std::move(sock));
  if (track(c)) asio::post(c->Executor(), [c] { c->Start(); });
  accept();
}

void Server::Impl::endAccept(errors::Error err) {
  closeListener();
  std::lock_guard lk(mu);
  acceptEnded = true;
  acceptErr = shutting.load() ? ErrServerClosed : std::move(err);
  cv.notify_all();
}

void Server::Impl::closeListener() {
  error_code ec;
  acceptor.close(ec);
  retry.cancel();
}

Server::Server(Handler handler, Options options)
    : impl_(std::make_shared<Impl>(std::move(handler), options)) {}

Server::~Server() {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.shutting = true;
  }
  asio::post(s.acceptor.get_executor(), [&s] { s.closeListener(); });
  for (auto& c : s.live()) asio::post(c->Executor(), [c] { c->Close(); });
  s.work.reset();
  for (auto& t : s.threads) t.join();
}

errors::Error Server::Serve(Listener listener) {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.shutting.load()) return ErrServerClosed;
    if (s.serving) return errors::New("http: Serve called more than once");
    s.serving = true;
  }
  s.addr = listener.Addr();
  int fd = listener.Release();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  error_code ec;
  s.acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    std::lock_guard lk(s.mu);
    s.acceptEnded = true;
    return errors::Newf("accept tcp %s: %s", s.addr, ec.message());
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(1, s.opts.threads); ++i) {
    s.threads.emplace_back([&s] { s.ioc.run(); });
  }
  asio::post(s.acceptor.get_executor(), [&s] {
    if (s.shutting.load()) return s.endAccept(ErrServerClosed);
    s.accept();
  });
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.acceptEnded; });
  return s.acceptErr;
}

errors::Error Server::Shutdown(const context::Context& ctx) {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    s.shutting = true;
  }
  asio::post(s.acceptor.get_executor(), [&s] {
    s.closeListener();
    // An accept still waiting ends with the listener; this covers a Serve that never got that far.
    std::lock_guard lk(s.mu);
    if (!s.acceptEnded) s.cv.notify_all();
  });
  for (auto& c : s.live()) asio::post(c->Executor(), [c] { c->CloseIfIdle(); });

  auto wake = ctx.OnDone([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  auto finished = [&] { return (!s.serving || s.acceptEnded) && s.conns.empty(); };
  s.cv.wait(lk, [&] { return finished() || ctx.Done(); });
  if (finished()) return {};
  return ctx.Err();
}

std::size_t Server::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace platform::http
