// One client connection of the server (internal to platform/http): the state machine that reads a
// request's header and body, runs the handler, writes the answer and then waits for the next
// request, lingers or closes, with a time-out for each wait.
//
//   auto c = std::make_shared<detail::Conn>(impl, std::move(socket), peer);   // server's thread
//   c->Start();                              // runs until the connection closes itself
//   // From another thread, under the server's mutex: only an idle connection may be taken.
//   int idle = detail::kIdle;
//   if (c->state.compare_exchange_strong(idle, detail::kClosing)) sys::Interrupt(c->fd());
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/asio.h"
#include "platform/http/message.h"
#include "platform/http/request_parser.h"
#include "platform/http/server.h"

namespace platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One thread runs every connection, so no step needs a strand; the executor type is spelled out
// rather than type-erased, as that indirection showed in every completion.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;

// How other threads see a connection. Only an idle one may be closed from outside (by a shutdown),
// and only by moving it from idle to closing; the server's thread takes it back from idle to
// active when a request begins, so that a request is never cut by a shutdown.
enum ConnState : int { kActive, kIdle, kClosing, kClosed };

// One client connection; every step runs on the server's thread.
class Conn : public std::enable_shared_from_this<Conn> {
  using Clock = std::chrono::steady_clock;

 public:
  Conn(Server::Impl& srv, Socket sock, const tcp::endpoint& peer);
  ~Conn();

  void Start();
  // On the server's thread, for a connection that another took from idle to closing.
  void Close() { close(); }

  // Guarded by the server's mutex.
  Conn* prev = nullptr;
  Conn* next = nullptr;
  std::atomic<int> state{kActive};
  NativeSocket fd() const { return fd_; }
  // What this connection holds for a request still arriving; the server's thread only.
  std::size_t Held() const { return held_; }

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
  void arm(Clock::time_point at);
  void onTimer(error_code ec);

  // Reading a request.
  void waitRequest();
  void onFirstBytes(error_code ec, std::size_t n);
  void readHeader();
  void parseHeader();
  void onHeader(error_code ec);
  void readBody();
  void readMoreBody();
  void onBody(error_code ec);
  // Tells the server what the connection's buffers hold now; false when that closed it.
  bool account();

  // Answering it.
  void serve();
  void failed();
  void answerError(int status, std::string_view text);
  void send(int status, const Header& h, std::string_view body, bool keep);
  void onWrite(error_code ec, bool inline_);

  // Ending the connection.
  void linger();
  void drain();
  void close();

  static constexpr std::size_t kReadSize = 4096;
  // Buffer room a connection keeps between requests; more goes back after each answer.
  static constexpr std::size_t kKeptCapacity = 64 << 10;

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
  std::size_t held_ = 0;
  unsigned version_ = 11;
  bool closed_ = false;
  bool first_ = true;
  bool keepAlive_ = false;
  bool clientClose_ = false;
  bool delayOff_ = false;
  bool headOnly_ = false;
  bool bodyUnread_ = false;
};

}  // namespace platform::http::detail
