// The local API as the program serves it (real router, request log, handlers), on a loopback port
// given on the command line, for the ping benchmark. The request log goes to a file in the folder
// given as the second argument, as in the running program; without one it goes nowhere.
// SIGINT or SIGTERM stops it in order.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "api/handlers.h"
#include "pkg/server/server.h"
#include "platform/log/log.h"
#include "platform/log/outputs.h"
#include "platform/process/memory.h"

namespace {
namespace log = platform::log;
namespace context = platform::context;
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [log folder]\n", argv[0]);
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any thread starts, so that only the waiter below receives them.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  platform::process::ReturnLargeBlocksAtOnce();
  log::SetLevel(log::Level::Info);
  if (argc > 2) {
    log::SetOutputs({std::make_shared<log::FileOutput>(
        log::FileOptions{std::string(argv[2]) + "/ostrel.log", 512 << 20, 1})});
  } else {
    log::SetOutputs({});
  }

  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread waiter([&stopSignals, cancel = cancel] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    cancel();
  });
  waiter.detach();

  server::Options opts;
  opts.host = "127.0.0.1";
  opts.port = argv[1];
  opts.listening = [](const std::string& addr) {
    std::printf("listening on %s\n", addr.c_str());
    std::fflush(stdout);
  };
  if (auto err = server::Run(ctx, api::NewRouter(), opts)) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    return 1;
  }
  return 0;
}
