#include "pkg/server/server.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "pkg/server/auth.h"
#include "platform/log/log.h"

namespace server {

namespace http = platform::http;
namespace context = platform::context;

namespace {
namespace log = platform::log;
namespace errors = platform::errors;

// Opens the listener, trying again while the port is in use until bindWait has passed or ctx has
// ended; then the last error is returned as it is.
errors::Result<http::Listener> listen(const context::Context& ctx, const std::string& addr,
                                      std::chrono::milliseconds bindWait) {
  const auto deadline = context::Clock::now() + bindWait;
  for (auto pause = std::chrono::milliseconds(10);;
       pause = std::min(pause * 2, decltype(pause)(500))) {
    auto l = http::Listen(addr);
    if (l || !errors::Is(l.error(), http::ErrAddressInUse)) return l;
    const auto now = context::Clock::now();
    if (now >= deadline) return l;
    if (ctx.WaitFor(std::min<context::Clock::duration>(pause, deadline - now))) return l;
  }
}

}  // namespace

errors::Error httpServe(const context::Context& ctx, http::Router router, const Options& opts) {
  const std::string addr = fmt::format("{}:{}", opts.host, opts.port);
  http::Options o = opts.http;
  if (o.threadName.empty()) o.threadName = "api";
  auto srv = std::make_shared<http::Server>(
      RequireToken([router = std::move(router)](http::ResponseWriter& w,
                                                http::Request& r) { router.ServeHTTP(w, r); },
                   opts.token),
      std::move(o));
  auto listener = listen(ctx, addr, opts.bindWait);
  if (!listener) {
    // A stop that came while the port was still taken is a stop, not a failure.
    if (ctx.Done()) return errors::Wrap("http server", http::ErrServerClosed);
    return errors::Wrap("fail to create http listener", listener.error());
  }

  // The graceful shutdown begins on ctx and does not wait: requests in progress are still
  // answered on the server's thread, but nobody waits for them (a client that stalls must not hold
  // up a stop). Once begun, the server's thread keeps the server until the last one is answered.
  // The callback may still be running when this returns: it holds the server too.
  auto stop = ctx.OnDone([srv] { srv->BeginShutdown(); });

  log::Info().Msgf("listen %s on %s", "http", addr);
  if (opts.listening) opts.listening(listener->Addr());
  errors::Error err = srv->Serve(std::move(*listener));
  if (errors::Is(err, http::ErrServerClosed)) return errors::Wrap("http server", err);
  return errors::Wrap("fail to start http server", err);
}

errors::Error Run(const context::Context& ctx, http::Router router, const Options& opts) {
  auto [runCtx, cancel] = context::WithCancel(ctx);
  errors::Error failure;
  if (errors::Error err = httpServe(runCtx, std::move(router), opts)) {
    if (errors::Is(err, http::ErrServerClosed)) {
      log::Info().Err(err).Send();
    } else {
      failure = err;
    }
  }
  cancel();
  if (failure) return errors::Wrap("could not run servers", failure);
  return {};
}

}  // namespace server
