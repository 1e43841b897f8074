// The server's listener side: the accept loop, the connection cap, shutdown from any thread.
#include "platform/http/server.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/http/asio.h"
#include "platform/http/connection.h"
#include "platform/http/server_impl.h"
#include "platform/http/socket.h"
#include "platform/log/log.h"
#include "platform/thread/name.h"

namespace platform::http {

const errors::Error ErrServerClosed = errors::New("http: Server closed");

namespace {

namespace log = platform::log;
using namespace detail;

bool temporaryAcceptError(const error_code& ec) {
  return ec.category() == boost::system::system_category() && sys::TemporaryAcceptError(ec.value());
}

bool outOfDescriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() && sys::OutOfDescriptors(ec.value());
}

}  // namespace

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

// On the server's thread: while the connections hold more than the budget for requests still
// arriving, closes the one holding the most (a slow client sending a huge header or body).
void Server::Impl::shed() {
  if (opts.maxBufferedBytes == 0) return;
  while (buffered.load() > opts.maxBufferedBytes) {
    Conn* victim = nullptr;
    {
      std::lock_guard lk(mu);
      for (Conn* c = first; c; c = c->next) {
        if (c->state.load() == kActive && c->Held() > 0 && (!victim || c->Held() > victim->Held()))
          victim = c;
      }
    }
    if (!victim) return;
    log::Warn()
        .Int("held", static_cast<std::int64_t>(victim->Held()))
        .Msg("http: closing the connection that holds the most of a full request memory budget");
    victim->Close();  // still alive: only this thread destroys connections
  }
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
                      static_cast<Impl::Acceptor::native_handle_type>(fd), ec);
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

std::size_t Server::Buffered() const { return impl_->buffered.load(); }

}  // namespace platform::http
