// An HTTP/1.1 server on Boost.Beast: asynchronous on a few threads, keep-alive, header-first
// reading, time-outs for clients that stall, graceful shutdown.
//
//   auto l = http::Listen("0.0.0.0:46846");          // error value when the port is taken
//   http::Server srv(handler);
//   std::thread t([&] { err = srv.Serve(std::move(*l)); });   // ErrServerClosed after Shutdown
//   srv.Shutdown(context::Background());              // stop accepting, wait for requests
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "platform/http/message.h"

namespace platform::http {

// What Serve returns once Shutdown has been asked for.
extern const errors::Error ErrServerClosed;  // "http: Server closed"

struct Options {
  // Threads that run every connection; handlers run on them too, so they must not block long.
  std::size_t threads = 2;
  // Request line and header fields together; larger headers are answered 431.
  std::size_t maxHeaderBytes = 1 << 20;
  // Bodies up to this size are received before the handler runs; a longer one is not read at
  // all and the handler's ReadBody reports ErrBodyTooLarge.
  std::size_t maxBodyBytes = 1 << 20;
  // From the first byte of a request to the end of its header.
  std::chrono::milliseconds readHeaderTimeout{10'000};
  // For receiving the body once the header is in.
  std::chrono::milliseconds readTimeout{30'000};
  // For sending an answer to a client that does not read it.
  std::chrono::milliseconds writeTimeout{30'000};
  // A keep-alive connection waiting for its next request.
  std::chrono::milliseconds idleTimeout{60'000};
  // After the last answer of a connection, how long unread input is drained before closing, so
  // that the client gets the answer rather than a reset.
  std::chrono::milliseconds lingerTimeout{1'000};
};

// A listening TCP socket, ready to be served.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), addr_(std::move(o.addr_)) {}
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The bound address, "ip:port" ("[ip]:port" for IPv6), with the real port when 0 was asked for.
  const std::string& Addr() const { return addr_; }
  // Hands the socket over; the Listener is empty afterwards.
  int Release() { return std::exchange(fd_, -1); }

 private:
  friend errors::Result<Listener> Listen(std::string_view address);
  int fd_ = -1;
  std::string addr_;
};

// Opens a TCP listener on "host:port"; an empty host listens on every interface, port 0 on a
// free port. A port in use is an error: "listen tcp <address>: bind: address already in use".
errors::Result<Listener> Listen(std::string_view address);

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  // Stops everything still running, without waiting for requests in progress.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections until Shutdown (ErrServerClosed) or until accepting fails for good.
  // Blocks. Connections accepted keep being served after it returns, until Shutdown.
  errors::Error Serve(Listener listener);

  // Graceful stop: closes the listener at once, closes idle connections, lets requests in
  // progress finish and then closes their connections. Waits until every connection is gone
  // (empty error) or ctx ends (ctx.Err()).
  errors::Error Shutdown(const context::Context& ctx);

  // Connections currently open.
  std::size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
