// A client connection's state machine: read a request, serve it, answer, then the next or close.
#include "platform/http/connection.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "platform/http/server_impl.h"
#include "platform/log/log.h"
#include "platform/text/time.h"

namespace platform::http::detail {

namespace {

namespace log = platform::log;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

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

// The Date header value, RFC 7231 IMF-fixdate, made once a second per thread.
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

}  // namespace

Conn::Conn(Server::Impl& srv, Socket sock, const tcp::endpoint& peer)
    : srv_(srv),
      remote_(FormatAddress(*peer.data())),
      sock_(std::move(sock)),
      fd_(static_cast<NativeSocket>(sock_.native_handle())),
      timer_(sock_.get_executor()) {}

Conn::~Conn() { srv_.forget(this); }

void Conn::Start() {
  error_code ec;
  // Answers are first written straight away; only what the socket does not take waits.
  sock_.non_blocking(true, ec);
  waitRequest();
}

void Conn::arm(Clock::time_point at) {
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](error_code ec) { self->onTimer(ec); });
}

void Conn::onTimer(error_code ec) {
  if (ec == asio::error::operation_aborted || closed_) return;
  armed_ = Clock::time_point::max();
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() >= deadline_) return close();  // the step in progress ends with the socket
  arm(deadline_);
}

void Conn::waitRequest() {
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

void Conn::onFirstBytes(error_code ec, std::size_t n) {
  if (closed_) return;
  int idle = kIdle;
  if (!state.compare_exchange_strong(idle, kActive) || ec) {
    close();  // closed by a shutdown or the cap, or the client went away
    return;
  }
  buf_.commit(n);
  readHeader();
}

void Conn::readHeader() {
  req_.Reset();
  req_.RemoteAddr = remote_;
  parser_.emplace(req_);
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(srv_.opts.maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  // The declared length is judged against our own limit once the header is in, so that the
  // handler still sees the request.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  expireAfter(srv_.opts.readHeaderTimeout);
  parseHeader();
}

// Parses what is buffered; reads more while the header is incomplete.
void Conn::parseHeader() {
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
                          if (!self->account()) return;
                          self->parseHeader();
                        });
}

void Conn::onHeader(error_code ec) {
  if (closed_) return;
  clientClose_ = false;
  if (ec == bhttp::error::header_limit)
    return answerError(431, "431 Request Header Fields Too Large");
  if (IsHttpParseError(ec)) return answerError(400, "400 Bad Request");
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

void Conn::readBody() {
  parser_->body_limit(srv_.opts.maxBodyBytes);
  expireAfter(srv_.opts.readTimeout);
  readMoreBody();
}

// A read at a time rather than one composed read of the whole body, so that what the body takes
// is told to the server as it grows.
void Conn::readMoreBody() {
  armIfNeeded();
  bhttp::async_read_some(sock_, buf_, *parser_,
                         [self = shared_from_this()](error_code ec, std::size_t) {
                           if (self->closed_) return;
                           if (ec) return self->onBody(ec);
                           if (!self->account()) return;
                           if (!self->parser_->is_done()) return self->readMoreBody();
                           self->onBody(ec);
                         });
}

void Conn::onBody(error_code ec) {
  if (closed_) return;
  if (ec == bhttp::error::body_limit) {
    req_.SetBodyError(ErrBodyTooLarge);
    bodyUnread_ = true;
    return serve();
  }
  if (IsHttpParseError(ec)) {
    // A broken chunked encoding: the handler decides how to answer a body it cannot have.
    req_.SetBodyError(errors::Make<MalformedBodyError>(ec.message()));
    bodyUnread_ = true;
    return serve();
  }
  if (ec) return close();  // stalled or gone while sending the body
  req_.SetBody(std::move(parser_->Body()));
  serve();
}

void Conn::serve() {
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

void Conn::failed() {
  w_.Reset();
  WriteError(w_, "Internal Server Error", 500);
  w_.CloseAfterReply();
}

// Answers a request the server itself refuses, then ends the connection.
void Conn::answerError(int status, std::string_view text) {
  Header h;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  headOnly_ = false;
  send(status, h, text, false);
}

// The answer as it goes on the wire: status line, the handler's fields in order (minus those
// the server owns), Date, Connection as the version needs it, Content-Length, then the body.
void Conn::send(int status, const Header& h, std::string_view body, bool keep) {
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

void Conn::onWrite(error_code ec, bool inline_) {
  if (closed_) return;
  parser_.reset();
  first_ = false;
  if (ec) return close();
  // A large request's memory goes back now rather than stay with a connection that may idle.
  if (buf_.size() == 0 && buf_.capacity() > kKeptCapacity) buf_.shrink_to_fit();
  req_.SetBody({});  // a body the handler did not take
  account();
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
void Conn::linger() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  expireAfter(srv_.opts.lingerTimeout);
  armIfNeeded();
  drain();
}

void Conn::drain() {
  sock_.async_read_some(asio::buffer(scratch_),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec) return self->close();
                          self->drain();
                        });
}

bool Conn::account() {
  const std::size_t now = buf_.capacity() + (parser_ ? parser_->Body().capacity() : 0);
  // Only this thread writes the total, so a load and a store are enough.
  srv_.buffered.store(srv_.buffered.load() - held_ + now);
  held_ = now;
  srv_.shed();
  return !closed_;
}

void Conn::close() {
  if (closed_) return;
  closed_ = true;
  srv_.buffered.store(srv_.buffered.load() - held_);
  held_ = 0;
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

}  // namespace platform::http::detail
