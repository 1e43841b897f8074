#include "platform/http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/http/asio.h"
#include "platform/http/socket.h"
#include "platform/log/log.h"
#include "platform/text/time.h"
#include "platform/thread/name.h"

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

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// RFC 7230 token characters, looked up rather than asked of the locale for every header byte.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

bool validFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

bool isHttpParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_buffer && ec != bhttp::error::need_more;
}

bool temporaryAcceptError(const error_code& ec) {
  return ec.category() == boost::system::system_category() && sys::TemporaryAcceptError(ec.value());
}

bool outOfDescriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() && sys::OutOfDescriptors(ec.value());
}

}  // namespace

// Parses a request straight into the connection's Request, whose storage it reuses, rather than
// into a message of Beast's own that would allocate every field and then be copied. It also has
// no limit of its own on a field's size: the header limit is the only one.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  bhttp::verb Method() const { return method_; }
  unsigned Version() const { return version_; }
  std::size_t Hosts() const { return hosts_; }
  // Whether the first Expect field was there, and whether it asked for 100-continue.
  bool HasExpect() const { return expect_ != Expect::None; }
  bool ExpectsContinue() const { return expect_ == Expect::Continue; }
  // Judged by the first Connection field alone, as Beast's message would judge it.
  bool KeepAlive() const {
    if (version_ < 11) return connection_ == Connection::KeepAlive;
    return connection_ != Connection::Close;
  }
  std::string& Body() { return body_; }

 private:
  enum class Expect { None, Continue, Other };
  enum class Connection { None, Close, KeepAlive, Other };

  void on_request_impl(bhttp::verb method, beast::string_view methodText, beast::string_view target,
                       int version, error_code& ec) override {
    method_ = method;
    version_ = static_cast<unsigned>(version);
    req_.Method.assign(methodText.data(), methodText.size());
    req_.Target.assign(target.data(), target.size());
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     error_code& ec) override {
    req_.Headers.Add(sv(nameText), sv(value));
    switch (name) {
      case bhttp::field::host:
        ++hosts_;
        break;
      case bhttp::field::expect:
        if (expect_ == Expect::None)
          expect_ = beast::iequals(value, "100-continue") ? Expect::Continue : Expect::Other;
        break;
      case bhttp::field::connection:
        if (connection_ == Connection::None) {
          bhttp::token_list tokens{value};
          connection_ =
              version_ < 11
                  ? (tokens.exists("keep-alive") ? Connection::KeepAlive : Connection::Other)
                  : (tokens.exists("close") ? Connection::Close : Connection::Other);
        }
        break;
      default:
        break;
    }
    ec = {};
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (length) body_.reserve(static_cast<std::size_t>(*length));
    ec = {};
  }
  std::size_t on_body_impl(beast::string_view data, error_code& ec) override {
    body_.append(data.data(), data.size());
    ec = {};
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, error_code& ec) override {
    // Beast lets control characters through inside a quoted extension value; like every other
    // malformed chunk they are refused.
    bool control = std::any_of(extensions.begin(), extensions.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && c != '\t') || u == 0x7f;
    });
    ec = control ? error_code(bhttp::error::bad_chunk_extension) : error_code();
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code& ec) override {
    return on_body_impl(data, ec);
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  Request& req_;
  std::string body_;
  bhttp::verb method_ = bhttp::verb::unknown;
  unsigned version_ = 11;
  std::size_t hosts_ = 0;
  Expect expect_ = Expect::None;
  Connection connection_ = Connection::None;
};

class Conn;

// One thread runs every connection, so no step needs a strand; the executor type is spelled out
// rather than type-erased, as that indirection showed in every completion.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

// How other threads see a connection. Only an idle one may be closed from outside (by a shutdown),
// and only by moving it from idle to closing; the server's thread takes it back from idle to
// active when a request begins, so that a request is never cut by a shutdown.
enum ConnState : int { kActive, kIdle, kClosing, kClosed };

struct Server::Impl {
  Impl(Handler h, Options o)
      : handler(std::move(h)),
        opts(std::move(o)),
        maxConns(opts.maxConnections ? opts.maxConnections : sys::DefaultMaxConnections()),
        acceptor(ioc.get_executor()),
        retry(ioc.get_executor()) {}

  bool track(Conn* c);
  void forget(Conn* c);
  void connClosed();
  bool closeOldestIdle(const Conn* except);
  void shutDownFromOutside(bool everyConnection);
  void accept();
  void onAccept(const error_code& ec, Socket sock);
  void endAccept(errors::Error err);
  void closeListener();
  bool listening();

  Handler handler;
  Options opts;
  std::size_t maxConns;

  // Declared before the context: a connection still queued in it when it is destroyed
  // unregisters itself here.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool acceptEnded = false;
  errors::Error acceptErr;
  std::atomic<bool> shutting{false};
  bool graceful = false;
  // Every use of the acceptor holds it, so that another thread may close the listener: closing is
  // the one way that refuses new clients at once on every system, even while a handler holds up
  // the server's thread. Never held while taking mu.
  std::mutex acceptorMu;
  // Every connection object alive, oldest first (an intrusive list: no allocation per client).
  Conn* first = nullptr;
  Conn* last = nullptr;
  std::size_t tracked = 0;

  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<Executor>> work{ioc.get_executor()};
  Acceptor acceptor;
  tcp::endpoint peer;
  asio::basic_waitable_timer<std::chrono::steady_clock,
                             asio::wait_traits<std::chrono::steady_clock>, Executor>
      retry;
  std::chrono::milliseconds retryDelay{0};
  std::size_t open = 0;       // connections not yet closed; the server's thread only
  bool acceptPaused = false;  // at the cap with no idle connection; the server's thread only
  std::thread thread;
  std::string addr;
};

// The Date header value, rebuilt once a second per thread.
// The Date header value, RFC 7231 IMF-fixdate, made once a second.
const std::string& cachedDate() {
  thread_local std::time_t at = -1;
  thread_local std::string date;
  std::time_t now = std::time(nullptr);
  if (now != at) {
    at = now;
    date = text::HTTPDate(std::chrono::sys_seconds{std::chrono::seconds{now}});
  }
  return date;
}

bool iequalsAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && beast::iequals(beast::string_view(a.data(), a.size()),
                                                beast::string_view(b.data(), b.size()));
}

// How the server treats a field a handler set: the framing fields are its own, Connection only
// tells it to close, a Date of the handler's replaces its own, a name that is no token is dropped.
enum class Owned { None, Length, Connection, Date, Invalid };

Owned ownedField(std::string_view name) {
  if (!validFieldName(name)) return Owned::Invalid;
  switch (name.size()) {  // most names are none of these, which their size alone tells
    case 4:
      return iequalsAscii(name, "Date") ? Owned::Date : Owned::None;
    case 10:
      return iequalsAscii(name, "Connection") ? Owned::Connection : Owned::None;
    case 14:
      return iequalsAscii(name, "Content-Length") ? Owned::Length : Owned::None;
    case 17:
      return iequalsAscii(name, "Transfer-Encoding") ? Owned::Length : Owned::None;
    default:
      return Owned::None;
  }
}

// One client connection; every step runs on the server's thread.
class Conn : public std::enable_shared_from_this<Conn> {
  using Clock = std::chrono::steady_clock;

 public:
  Conn(Server::Impl& srv, Socket sock, const tcp::endpoint& peer)
      : srv_(srv),
        remote_(FormatAddress(*peer.data())),
        sock_(std::move(sock)),
        fd_(static_cast<NativeSocket>(sock_.native_handle())),
        timer_(sock_.get_executor()) {}
  ~Conn() { srv_.forget(this); }

  void Start() {
    error_code ec;
    // Answers are first written straight away; only what the socket does not take waits.
    sock_.non_blocking(true, ec);
    waitRequest();
  }
  // On the server's thread, for a connection that another took from idle to closing.
  void Close() { close(); }

  // Guarded by the server's mutex.
  Conn* prev = nullptr;
  Conn* next = nullptr;
  std::atomic<int> state{kActive};
  NativeSocket fd() const { return fd_; }

 private:
  // Time-outs: one timer per connection. A deadline is only recorded; the timer is armed when
  // the connection starts to wait for its socket, and only for an earlier deadline than the one
  // it is armed for: the timer, when it fires, re-arms itself for the recorded deadline. This
  // keeps the timer out of the way of every request on a busy keep-alive connection, and of a
  // connection whose request was there when it was accepted.
  void expireAfter(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }
  void armIfNeeded() {
    if (deadline_ < armed_) arm(deadline_);
  }
  void expireNever() { deadline_ = Clock::time_point::max(); }
  void arm(Clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
  }
  void onTimer(error_code ec) {
    if (ec == asio::error::operation_aborted || closed_) return;
    armed_ = Clock::time_point::max();
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= deadline_) return close();  // the step in progress ends with the socket
    arm(deadline_);
  }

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
    state.store(kIdle);
    // A shutdown that began just now may have looked at the list before this connection was idle.
    if (srv_.shutting.load()) {
      int idle = kIdle;
      if (state.compare_exchange_strong(idle, kActive)) close();
      // Otherwise the shutdown has it and the read below ends at once.
    }
    if (closed_) return;
    if (first_) {
      // A new client usually sends its request along with the connect: take it without a wait.
      error_code ec;
      std::size_t n = sock_.read_some(buf_.prepare(kReadSize), ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        onFirstBytes(ec, n);
        return;
      }
    }
    expireAfter(first_ ? srv_.opts.readHeaderTimeout : srv_.opts.idleTimeout);
    armIfNeeded();
    sock_.async_read_some(
        buf_.prepare(kReadSize),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->onFirstBytes(ec, n); });
  }

  void onFirstBytes(error_code ec, std::size_t n) {
    if (closed_) return;
    int idle = kIdle;
    if (!state.compare_exchange_strong(idle, kActive) || ec) {
      close();  // closed by a shutdown or the cap, or the client went away
      return;
    }
    buf_.commit(n);
    readHeader();
  }

  void readHeader() {
    req_.Reset();
    req_.RemoteAddr = remote_;
    parser_.emplace(req_);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(
        srv_.opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
    // The declared length is judged against our own limit once the header is in, so that the
    // handler still sees the request.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    expireAfter(srv_.opts.readHeaderTimeout);
    parseHeader();
  }

  // Parses what is buffered; reads more while the header is incomplete.
  void parseHeader() {
    while (buf_.size() > 0) {
      error_code ec;
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == bhttp::error::need_more) break;
      if (ec || parser_->is_header_done()) return onHeader(ec);
      if (used == 0) break;
    }
    armIfNeeded();
    sock_.async_read_some(buf_.prepare(kReadSize),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (self->closed_) return;
                            if (ec) return self->close();  // stalled, reset or gone
                            self->buf_.commit(n);
                            self->parseHeader();
                          });
  }

  void onHeader(error_code ec) {
    if (closed_) return;
    clientClose_ = false;
    if (ec == bhttp::error::header_limit)
      return answerError(431, "431 Request Header Fields Too Large");
    if (isHttpParseError(ec)) return answerError(400, "400 Bad Request");
    if (ec) return close();

    auto& p = *parser_;
    version_ = p.Version();
    req_.ProtoMajor = static_cast<int>(version_ / 10);
    req_.ProtoMinor = static_cast<int>(version_ % 10);

    if (req_.ProtoMajor != 1) {
      version_ = 11;
      return answerError(505, "505 HTTP Version Not Supported");
    }
    std::size_t hosts = p.Hosts();
    if (hosts > 1) return answerError(400, "400 Bad Request: too many Host headers");
    if (hosts == 0 && version_ >= 11)
      return answerError(400, "400 Bad Request: missing required Host header");
    if (ParseRequestURI(req_.Target, req_.Url)) return answerError(400, "400 Bad Request");
    keepAlive_ = p.KeepAlive();
    clientClose_ = !keepAlive_;
    headOnly_ = p.Method() == bhttp::verb::head;
    bodyUnread_ = false;

    bool expectContinue = false;
    if (p.HasExpect()) {
      if (!p.ExpectsContinue()) return answerError(417, "417 Expectation Failed");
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
      expireAfter(srv_.opts.writeTimeout);
      armIfNeeded();
      asio::async_write(sock_, asio::buffer(kContinue.data(), kContinue.size()),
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
    expireAfter(srv_.opts.readTimeout);
    armIfNeeded();
    bhttp::async_read(
        sock_, buf_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(error_code ec) {
    if (closed_) return;
    if (ec == bhttp::error::body_limit) {
      req_.SetBodyError(ErrBodyTooLarge);
      bodyUnread_ = true;
      return serve();
    }
    if (isHttpParseError(ec)) {
      // A broken chunked encoding: the handler decides how to answer a body it cannot have.
      req_.SetBodyError(errors::Make<MalformedBodyError>(ec.message()));
      bodyUnread_ = true;
      return serve();
    }
    if (ec) return close();  // stalled or gone while sending the body
    req_.SetBody(std::move(parser_->Body()));
    serve();
  }

  void serve() {
    expireNever();
    w_.Reset();
    try {
      srv_.handler(w_, req_);
    } catch (const std::exception& e) {
      log::Error().Str("error", e.what()).Msgf("http: panic serving %s", remote_);
      failed();
    } catch (...) {
      log::Error().Msgf("http: panic serving %s", remote_);
      failed();
    }
    bool keep = keepAlive_ && !bodyUnread_ && !w_.Closing() && !req_.CloseAfterReply() &&
                !srv_.shutting.load();
    send(w_.Status(), w_.SentHeader(), w_.Body(), keep);
  }

  void failed() {
    w_.Reset();
    WriteError(w_, "Internal Server Error", 500);
    w_.CloseAfterReply();
  }

  // Answers a request the server itself refuses, then ends the connection.
  void answerError(int status, std::string_view text) {
    Header h;
    h.Set("Content-Type", "text/plain; charset=utf-8");
    headOnly_ = false;
    send(status, h, text, false);
  }

  // The answer as it goes on the wire: status line, the handler's fields in order (minus those
  // the server owns), Date, Connection as the version needs it, Content-Length, then the body.
  void send(int status, const Header& h, std::string_view body, bool keep) {
    using namespace std::string_view_literals;
    if (status < 100 || status > 999) status = 500;
    const std::string_view reason = sv(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
    const bool bodyAllowed = status >= 200 && status != 204 && status != 304;
    if (!bodyAllowed) body = {};
    const std::string& date = cachedDate();
    // Written in one pass into room sized beforehand: the fields' sizes bound the whole.
    std::size_t most = 128 + reason.size() + date.size() + body.size();
    for (const auto& [name, value] : h.Fields()) most += name.size() + value.size() + 4;
    const fmt::format_int statusText(status);
    const fmt::format_int lengthText(body.size());
    out_.resize_and_overwrite(most, [&](char* const begin, std::size_t) {
      char* p = begin;
      auto put = [&p](std::string_view t) {
        if (t.empty()) return;  // an empty view may have no data at all
        std::memcpy(p, t.data(), t.size());
        p += t.size();
      };
      put("HTTP/"sv);
      *p++ = static_cast<char>('0' + version_ / 10 % 10);
      *p++ = '.';
      *p++ = static_cast<char>('0' + version_ % 10);
      *p++ = ' ';
      put({statusText.data(), statusText.size()});
      *p++ = ' ';
      put(reason);
      put("\r\n"sv);
      bool dated = false;
      for (const auto& [name, value] : h.Fields()) {
        switch (ownedField(name)) {
          case Owned::Length:
            continue;
          case Owned::Connection:
            if (value.find("close") != std::string::npos) keep = false;
            continue;
          case Owned::Date:
            dated = true;
            break;
          case Owned::None:
            break;
          case Owned::Invalid:
            continue;
        }
        put(name);
        put(": "sv);
        // A line break in a value would let a handler's text start a new header field.
        for (char c : value) *p++ = c == '\r' || c == '\n' ? ' ' : c;
        put("\r\n"sv);
      }
      if (!dated) {
        put("Date: "sv);
        put(date);
        put("\r\n"sv);
      }
      if (version_ >= 11) {
        if (!keep) put("Connection: close\r\n"sv);
      } else if (keep) {
        put("Connection: keep-alive\r\n"sv);
      }
      put("Content-Length: "sv);
      put({lengthText.data(), lengthText.size()});
      put("\r\n\r\n"sv);
      if (!headOnly_) put(body);
      return static_cast<std::size_t>(p - begin);
    });
    keepAlive_ = keep;

    // Most answers fit the socket's buffer at once; only the rest waits for the socket.
    error_code ec;
    std::size_t n = sock_.write_some(asio::buffer(out_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec || n == out_.size()) return onWrite(ec, true);
    expireAfter(srv_.opts.writeTimeout);
    armIfNeeded();
    asio::async_write(
        sock_, asio::buffer(out_.data() + n, out_.size() - n),
        [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec, false); });
  }

  void onWrite(error_code ec, bool inline_) {
    if (closed_) return;
    parser_.reset();
    first_ = false;
    if (ec) return close();
    if (!keepAlive_) {
      // A client that asked for the close itself and whose request was read whole sends nothing
      // more that could turn into a reset: no need to wait for it.
      if (clientClose_ && !bodyUnread_ && buf_.size() == 0) return close();
      return linger();
    }
    if (!delayOff_) {
      // Each answer goes out in one write, but the next one must not wait for the client's
      // acknowledgement of this one; a connection closed after one answer never needs it.
      error_code nec;
      sock_.set_option(tcp::no_delay(true), nec);
      delayOff_ = true;
    }
    if (inline_ && buf_.size() > 0) {
      // Pipelined requests go through the context's queue so that a long run of them cannot
      // deepen the stack.
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->waitRequest(); });
      return;
    }
    waitRequest();
  }

  // Ends the connection after its last answer: stop sending, then read and drop whatever the
  // client still sends until it closes, so that its unread input does not turn into a reset that
  // destroys the answer in flight.
  void linger() {
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    expireAfter(srv_.opts.lingerTimeout);
    armIfNeeded();
    drain();
  }

  void drain() {
    sock_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](error_code ec, std::size_t) {
                            if (self->closed_) return;
                            if (ec) return self->close();
                            self->drain();
                          });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    {
      // Another thread may be shutting this socket down right now; it holds the lock for that.
      std::lock_guard lk(srv_.mu);
      state.store(kClosed);
    }
    error_code ec;
    sock_.close(ec);  // nobody else holds the descriptor: no shutdown needed first
    if (armed_ != Clock::time_point::max()) timer_.cancel();
    srv_.connClosed();
  }

  static constexpr std::size_t kReadSize = 4096;

  Server::Impl& srv_;
  std::string remote_;
  Socket sock_;
  NativeSocket fd_;
  Timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armed_ = Clock::time_point::max();
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  Request req_;
  ResponseWriter w_;
  std::string out_;
  std::array<char, 512> scratch_{};
  unsigned version_ = 11;
  bool closed_ = false;
  bool first_ = true;
  bool keepAlive_ = false;
  bool clientClose_ = false;
  bool delayOff_ = false;
  bool headOnly_ = false;
  bool bodyUnread_ = false;
};

bool Server::Impl::track(Conn* c) {
  std::lock_guard lk(mu);
  if (shutting.load()) return false;
  c->prev = last;
  (last ? last->next : first) = c;
  last = c;
  ++tracked;
  return true;
}

void Server::Impl::forget(Conn* c) {
  std::lock_guard lk(mu);
  if (c->prev || first == c) {
    (c->prev ? c->prev->next : first) = c->next;
    (c->next ? c->next->prev : last) = c->prev;
    c->prev = c->next = nullptr;
    --tracked;
  }
  // Only a shutdown waits for the connections to end; waking the serving thread for each one
  // would cost more than the connection itself.
  if (tracked == 0 && shutting.load()) cv.notify_all();
}

void Server::Impl::connClosed() {
  --open;
  if (acceptPaused && open < maxConns && !shutting.load()) {
    acceptPaused = false;
    accept();
  }
}

// On the server's thread: closes the idle connection that has been open longest.
bool Server::Impl::closeOldestIdle(const Conn* except) {
  Conn* victim = nullptr;
  {
    std::lock_guard lk(mu);
    for (Conn* c = first; c; c = c->next) {
      int idle = kIdle;
      if (c != except && c->state.compare_exchange_strong(idle, kClosing)) {
        victim = c;
        break;
      }
    }
  }
  // Still alive: only this thread destroys connections.
  if (victim) victim->Close();
  return victim != nullptr;
}

// From any thread: stops the listener and the idle connections (every connection when asked) with
// system calls on their sockets, which need no help from the server's thread, so that a handler
// that blocks it cannot hold up a stop. The server's thread then sees the ends and closes.
void Server::Impl::shutDownFromOutside(bool everyConnection) {
  std::lock_guard lk(mu);
  shutting = true;
  {
    // Refuses new clients at once and ends the pending accept.
    std::lock_guard alk(acceptorMu);
    error_code ec;
    acceptor.close(ec);
  }
  if (serving && !acceptEnded) {
    acceptEnded = true;
    acceptErr = ErrServerClosed;
  }
  for (Conn* c = first; c; c = c->next) {
    int idle = kIdle;
    if (c->state.compare_exchange_strong(idle, kClosing)) {
      sys::Interrupt(c->fd());
    } else if (everyConnection && c->state.load() == kActive) {
      sys::Interrupt(c->fd());
    }
  }
  cv.notify_all();
}

void Server::Impl::accept() {
  std::lock_guard alk(acceptorMu);
  acceptor.async_accept(
      peer, [this](const error_code& ec, Socket sock) { onAccept(ec, std::move(sock)); });
}

void Server::Impl::onAccept(const error_code& ec, Socket sock) {
  if (shutting.load() || !listening()) return endAccept(ErrServerClosed);
  if (ec) {
    if (!temporaryAcceptError(ec))
      return endAccept(errors::Newf("accept tcp %s: %s", addr, ec.message()));
    // Out of descriptors: an idle client gives one back, so accepting can go on.
    if (outOfDescriptors(ec)) closeOldestIdle(nullptr);
    const bool firstFailure = retryDelay.count() == 0;
    retryDelay = firstFailure ? std::chrono::milliseconds(5)
                              : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
    // One entry per run of failures: the error repeats for as long as its cause lasts.
    if (firstFailure) {
      log::Error().Msgf("http: Accept error: %s; retrying in %dms", ec.message(),
                        static_cast<int>(retryDelay.count()));
    }
    retry.expires_after(retryDelay);
    retry.async_wait([this](const error_code& wec) {
      if (wec || shutting.load() || !listening()) return endAccept(ErrServerClosed);
      accept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  auto c = std::make_shared<Conn>(*this, std::move(sock), peer);
  if (!track(c.get())) return endAccept(ErrServerClosed);
  ++open;
  c->Start();
  // At the cap, the next client takes the place of the oldest idle one; with none idle, the
  // next client waits in the listen queue until a connection ends.
  if (open >= maxConns && !closeOldestIdle(c.get())) {
    acceptPaused = true;
    return;
  }
  accept();
}

void Server::Impl::endAccept(errors::Error err) {
  closeListener();
  std::lock_guard lk(mu);
  if (!acceptEnded) {
    acceptEnded = true;
    acceptErr = shutting.load() ? ErrServerClosed : std::move(err);
  }
  cv.notify_all();
}

void Server::Impl::closeListener() {
  {
    std::lock_guard alk(acceptorMu);
    error_code ec;
    acceptor.close(ec);
  }
  retry.cancel();
}

bool Server::Impl::listening() {
  std::lock_guard alk(acceptorMu);
  return acceptor.is_open();
}

Server::Server(Handler handler, Options options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() {
  auto& s = *impl_;
  bool graceful;
  {
    std::lock_guard lk(s.mu);
    graceful = s.graceful;
  }
  if (!graceful) s.shutDownFromOutside(true);
  asio::post(s.ioc, [&s] {
    s.closeListener();
    s.work.reset();
  });
  if (!s.thread.joinable()) return;
  if (graceful) {
    s.thread.detach();  // it holds the server until the last request is answered
  } else {
    s.thread.join();
  }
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
  const NativeSocket fd = listener.Release();
  error_code ec;
  {
    // A shutdown from another thread either came first, and the accept posted below sees it, or
    // comes later and finds the acceptor open.
    std::lock_guard alk(s.acceptorMu);
    s.acceptor.assign(s.addr.starts_with('[') ? tcp::v6() : tcp::v4(),
                      static_cast<Acceptor::native_handle_type>(fd), ec);
  }
  if (ec) {
    sys::CloseSocket(fd);
    std::lock_guard lk(s.mu);
    s.acceptEnded = true;
    return errors::Newf("accept tcp %s: %s", s.addr, ec.message());
  }
  s.thread = std::thread([impl = impl_] {
    if (!impl->opts.threadName.empty()) platform::thread::SetName(impl->opts.threadName);
    impl->ioc.run();
  });
  asio::post(s.ioc, [&s] {
    if (s.shutting.load()) return s.endAccept(ErrServerClosed);
    s.accept();
  });
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.acceptEnded; });
  return s.acceptErr;
}

void Server::BeginShutdown() {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.mu);
    if (s.graceful) return;
    s.graceful = true;
  }
  s.shutDownFromOutside(false);
  asio::post(s.ioc, [&s] {
    s.closeListener();
    s.work.reset();
  });
}

errors::Error Server::Shutdown(const context::Context& ctx) {
  auto& s = *impl_;
  BeginShutdown();
  auto wake = ctx.OnDone([&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  auto finished = [&] { return (!s.serving || s.acceptEnded) && s.tracked == 0; };
  s.cv.wait(lk, [&] { return finished() || ctx.Done(); });
  if (finished()) return {};
  return ctx.Err();
}

std::size_t Server::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->tracked;
}

}  // namespace platform::http
