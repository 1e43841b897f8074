// An HTTP/1.1 server on Boost.Beast: asynchronous on one thread of its own, keep-alive,
// header-first reading, time-outs for clients that stall, a cap on open connections, graceful
// shutdown.
//
//   auto l = http::Listen("0.0.0.0:46846");          // error value when the port is taken
//   http::Server srv(handler);
//   std::thread t([&] { err = srv.Serve(std::move(*l)); });   // ErrServerClosed after Shutdown
//   srv.Shutdown(context::Background());              // stop accepting, wait for requests
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/context/context.h"
#include "platform/errors/result.h"
#include "platform/http/message.h"

struct sockaddr;

namespace platform::http {

// What Serve returns once Shutdown has been asked for.
extern const errors::Error ErrServerClosed;  // "http: Server closed"

struct Options {
  // Connections open at once. Reaching it closes the oldest idle one, so that a place is always
  // free for the next client; when none is idle, accepting waits until one ends. 0: half the
  // process's descriptor limit, at most 512, so that the rest of the program keeps descriptors
  // whatever clients do.
  std::size_t maxConnections = 0;
  // The name of the server's thread, which runs every connection and every handler (so handlers
  // must not block long). Empty: left as it is.
  std::string threadName;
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
  // What all connections together may hold for requests still arriving (headers not yet whole,
  // bodies being received). Past it the connection holding the most is closed, so that many
  // slow clients, each within maxHeaderBytes, cannot take the memory of a small machine. 0: no
  // bound.
  std::size_t maxBufferedBytes = 4 << 20;
};

// A socket of the system: a descriptor, or a Winsock SOCKET, which fits the same integer.
using NativeSocket = std::intptr_t;
inline constexpr NativeSocket kNoSocket = -1;

// A listening TCP socket, ready to be served.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept
      : fd_(std::exchange(o.fd_, kNoSocket)), addr_(std::move(o.addr_)) {}
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The bound address, "ip:port" ("[ip]:port" for IPv6), with the real port when 0 was asked for.
  const std::string& Addr() const { return addr_; }
  // Hands the socket over; the Listener is empty afterwards.
  NativeSocket Release() { return std::exchange(fd_, kNoSocket); }

 private:
  friend errors::Result<Listener> Listen(std::string_view address);
  NativeSocket fd_ = kNoSocket;
  std::string addr_;
};

// In the chain of Listen's error when the port is taken.
extern const errors::Error ErrAddressInUse;  // "address already in use"

// Opens a TCP listener on "host:port"; an empty host listens on every interface, port 0 on a
// free port. A port in use is an error: "listen tcp <address>: bind: address already in use",
// with ErrAddressInUse in its chain.
errors::Result<Listener> Listen(std::string_view address);

// "ip:port" ("[ip]:port" for IPv6) of a socket address, as listeners and handlers see it.
std::string FormatAddress(const sockaddr& sa);

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  // After a graceful shutdown has begun, the requests in progress are left to finish on the
  // server's thread, which then ends by itself. Otherwise closes every connection at once and
  // waits for a handler still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener on the server's thread until Shutdown (ErrServerClosed) or until
  // accepting fails for good; blocks until then. Connections accepted keep being served after it
  // returns, until Shutdown.
  errors::Error Serve(Listener listener);

  // Graceful stop without waiting: closes the listener and the idle connections at once, lets
  // requests in progress finish and then closes their connections. Callable from any thread, also
  // while a handler holds up the server's thread.
  void BeginShutdown();

  // BeginShutdown, then waits until every connection is gone (empty error) or ctx ends
  // (ctx.Err()).
  errors::Error Shutdown(const context::Context& ctx);

  // Connections currently open.
  std::size_t Connections() const;

  // Bytes the connections hold now for requests still arriving (see Options::maxBufferedBytes).
  std::size_t Buffered() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
