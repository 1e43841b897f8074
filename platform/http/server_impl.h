// The server's shared state (internal to platform/http): the listener and its accept loop, the
// list of live connections, and the shutdown that other threads start.
//
//   Server::Impl s(handler, options);        // owned by Server through a shared_ptr
//   s.accept();                              // on the server's thread, once the acceptor is open
//   s.shutDownFromOutside(false);            // any thread: refuse new clients, end idle ones
//   // A connection reports to it: track() when accepted, connClosed() and forget() at its end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/asio.h"
#include "platform/http/connection.h"
#include "platform/http/server.h"
#include "platform/http/socket.h"

namespace platform::http {

struct Server::Impl {
  using Conn = detail::Conn;
  using Socket = detail::Socket;
  using Acceptor = detail::asio::basic_socket_acceptor<detail::tcp, detail::Executor>;
  using error_code = detail::error_code;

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
  void shed();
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

  detail::asio::io_context ioc{1};
  std::optional<detail::asio::executor_work_guard<detail::Executor>> work{ioc.get_executor()};
  Acceptor acceptor;
  detail::tcp::endpoint peer;
  detail::Timer retry;
  std::chrono::milliseconds retryDelay{0};
  std::size_t open = 0;  // connections not yet closed; the server's thread only
  // What the connections hold for requests still arriving; written on the server's thread only.
  std::atomic<std::size_t> buffered{0};
  bool acceptPaused = false;  // at the cap with no idle connection; the server's thread only
  std::thread thread;
  std::string addr;
};

}  // namespace platform::http
