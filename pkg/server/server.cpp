#include "pkg/server/server.h"

#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/log/log.h"

namespace server {

namespace {
namespace log = platform::log;
namespace errors = platform::errors;
}  // namespace

errors::Error httpServe(const context::Context& ctx, const Options& opts) {
  const std::string addr = fmt::format("{}:{}", opts.host, opts.port);
  auto router = std::make_shared<const Router>(NewRouter());
  // Shared with the shutdown task, which may outlive this call: requests in progress when serving
  // ends are still answered, but nobody waits for them (a client that stalls must not hold up a
  // stop). The server goes with the last of the two.
  auto srv = std::make_shared<http::Server>(
      [router](http::ResponseWriter& w, http::Request& r) { router->ServeHTTP(w, r); }, opts.http);
  auto listener = http::Listen(addr);
  if (!listener) return errors::Wrap("fail to create http listener", listener.error());

  // Ends with ctx, or with this function when serving failed by itself.
  auto [stopCtx, stop] = context::WithCancel(ctx);
  std::thread shutdown([srv, stopCtx = stopCtx] {
    stopCtx.Wait();
    srv->Shutdown(context::Background());
  });

  log::Info().Msgf("listen %s on %s", "http", addr);
  if (opts.listening) opts.listening(listener->Addr());
  errors::Error err = srv->Serve(std::move(*listener));
  stop();
  shutdown.detach();
  if (errors::Is(err, http::ErrServerClosed)) return errors::Wrap("http server", err);
  return errors::Wrap("fail to start http server", err);
}

errors::Error Run(const context::Context& ctx, const Options& opts) {
  auto [runCtx, cancel] = context::WithCancel(ctx);
  std::promise<errors::Error> result;
  auto next = result.get_future();
  std::thread serving(
      [&result, &opts, runCtx = runCtx] { result.set_value(httpServe(runCtx, opts)); });

  errors::Error failure;
  if (errors::Error err = next.get()) {
    if (errors::Is(err, http::ErrServerClosed)) {
      log::Info().Err(err).Send();
    } else {
      failure = err;
    }
  }
  cancel();
  serving.join();
  cancel();
  if (failure) return errors::Wrap("could not run servers", failure);
  return {};
}

}  // namespace server
