#include "cmd/Ostrel/cmd/service.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "api/handlers.h"
#include "pkg/client/transport.h"
#include "pkg/config/config.h"
#include "pkg/controller/controller.h"
#include "pkg/observe/listener.h"
#include "pkg/server/server.h"
#include "pkg/server/settings.h"
#include "pkg/terminal/gpio/gpio.h"
#include "pkg/terminal/tty/settings.h"
#include "platform/context/context.h"
#include "platform/errors/errors.h"
#include "platform/file/path.h"
#include "platform/log/log.h"
#include "platform/process/limits.h"
#include "platform/process/memory.h"
#include "platform/serial/enumerate.h"
#include "platform/service/service.h"
#include "platform/service/watchdog.h"
#include "platform/thread/name.h"

namespace cmd {

namespace {

namespace log = platform::log;
namespace errors = platform::errors;
namespace context = platform::context;
namespace service = platform::service;

// The system account the package makes for the service.
constexpr const char* kServiceUser = "ostrel";

// Written once by getService, before any task reads them.
std::shared_ptr<service::Logger> gLogger;
bool gInteractive = true;

// Where the systemd manager is found. The variables let packaging checks and tests point the
// service commands at a scratch unit folder and a stand-in systemctl; unset, the system's are used.
service::Environment environment() {
  service::Environment env;
  if (const char* v = std::getenv("OSTREL_SYSTEMD_UNIT_DIR"); v && *v) env.unitDir = v;
  if (const char* v = std::getenv("OSTREL_SYSTEMCTL"); v && *v) env.systemctl = v;
  if (const char* v = std::getenv("OSTREL_SYSTEMD_RUNTIME"); v && *v) env.systemdRuntime = v;
  return env;
}

// The local API's address ("ip:port") once it listens; empty before.
std::mutex gApiMu;
std::string gApiAddr;

// The address that reaches, from this machine, a listener bound to addr.
std::string loopbackFor(const std::string& addr) {
  if (addr.starts_with("0.0.0.0:")) return "127.0.0.1" + addr.substr(7);
  if (addr.starts_with("[::]:")) return "[::1]" + addr.substr(4);
  return addr;
}

// The watchdog's check: the heartbeat task keeps its pace and the local API, once it listens,
// answers on loopback within timeout. Until then the controller may wait for readers for any time.
bool healthy(std::chrono::milliseconds timeout) {
  if (!controller::New()->HeartbeatAlive()) return false;
  std::string addr;
  {
    std::lock_guard lk(gApiMu);
    addr = gApiAddr;
  }
  if (addr.empty()) return true;
  client::Client c;
  c.connectTimeout = timeout;
  c.totalTimeout = timeout;
  // Any answer shows that the server's thread serves, a 401 when a token is set too; a path
  // without a route keeps the request log free of these.
  return client::sendRequest(c, "http://" + loopbackFor(addr) + "/watchdog", "GET", "").has_value();
}

// A fatal entry ends the process; the status 1 applies only when the level lets none through.
[[noreturn]] void fatal(const errors::Error& err) {
  log::Fatal().Err(err).Send();
  std::exit(1);
}

// Holds the one result of run; putting never blocks, taking waits for it.
class resultSlot {
 public:
  void Put(errors::Error err) {
    {
      std::lock_guard lk(mu_);
      result_ = std::move(err);
    }
    cv_.notify_all();
  }
  errors::Error Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return result_.has_value(); });
    return *result_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<errors::Error> result_;
};

class sprogram : public service::Program {
 public:
  errors::Error Start(service::Service&) override {
    if (gInteractive) {
      log::Info().Msg("service started in terminal.");
    } else {
      (void)gLogger->Info("service started under service manager.");
    }
    // Under a unit with WatchdogSec=: systemd restarts the service once the pings stop.
    if (auto interval = service::WatchdogInterval()) {
      auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*interval / 4);
      watchdog_ = std::make_unique<service::Watchdog>(*interval / 2,
                                                      [timeout] { return healthy(timeout); });
    }
    done_ = std::make_shared<resultSlot>();
    std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
    std::thread([this, done = done_, ctx = ctx_] { run(ctx, *done); }).detach();
    return {};
  }

  errors::Error Stop(service::Service&) override {
    if (gInteractive) {
      log::Info().Msg("service stopped in terminal.");
    } else {
      (void)gLogger->Info("service stopped");
    }
    watchdog_.reset();
    if (!done_) return {};
    cancel_();
    if (auto err = done_->Take()) {
      if (!gInteractive) (void)gLogger->Error(err.Text());
      log::Error().Err(err).Send();
    }
    // Bounded: a stop must not wait out a request to an events server that does not answer.
    if (auto* c = controller::Made()) c->Stop(std::chrono::seconds(1));
    // The process ends right after this: a pulse under way would otherwise leave its output on
    // (a door unlocked) with no entry saying it went off.
    if (auto pins = terminal::gpio::New()) (void)(*pins)->Release();
    return {};
  }

 private:
  static void run(const context::Context& ctx, resultSlot& done) {
    platform::thread::SetName("run");
    if (gInteractive) {
      log::Info().Msg("service run in terminal.");
    } else {
      (void)gLogger->Info("service run service manager.");
    }
    // Before anything else: an output left on by a process that was killed mid-pulse goes off
    // now. An error comes back from the controller's start ("can't open gpio").
    (void)terminal::gpio::Configure(terminal::gpio::LoadPinSettings(config::Settings()));
    // Read before the wait for readers, so that a bad [api] table stops the start at once rather
    // than leaving the API to listen wider or more open than meant.
    auto opts = server::LoadOptions(config::Settings());
    if (!opts) {
      log::SetFatalStatus(service::SettingsFailureStatus());
      return failed(done, opts.error());
    }
    server::WarnIfOpen(*opts);
    // Before the wait for readers, so that health shows why no door works yet.
    observe::Start(ctx);
    // Its result is not looked at: the local API comes up even without a working controller. A
    // stop that comes while it waits for readers ends the wait, and then there is nothing to serve.
    (void)controller::New()->Start(ctx);
    if (ctx.Done()) {
      done.Put({});
      return;
    }
    opts->listening = [](const std::string& addr) {
      std::lock_guard lk(gApiMu);
      gApiAddr = addr;
    };
    errors::Error err = server::Run(ctx, api::NewRouter(), *opts);
    if (err) return failed(done, err);
    done.Put({});
  }

  static void failed(resultSlot& done, const errors::Error& err) {
    done.Put(err);
    if (!gInteractive) {
      (void)gLogger->Error(err.Text());
      // The fatal entry ends the process without a word to the service manager.
      service::ReportFatalStop();
    }
    log::Fatal().Err(err).Send();
    // Only reached when the level lets no fatal entry through. The manager was told the service
    // stopped: a process that lived on would hold the serial ports with no service to stop it.
    if (!gInteractive) {
      std::fflush(nullptr);
      std::_Exit(log::FatalStatus());
    }
  }

  std::unique_ptr<service::Watchdog> watchdog_;
  std::shared_ptr<resultSlot> done_;
  context::Context ctx_;
  context::CancelFunc cancel_;
};

service::Config getServiceConfig() {
  const auto& v = config::Vendor();
  service::Config c;
  c.name = v.ProductName;
  c.displayName = v.ProductDisplayName;
  c.description = v.ProductDescription;
  return c;
}

// The handle for the service named by cfg (by the vendor table when none). runOnly: the handle
// only runs the program, which needs no service manager.
std::unique_ptr<service::Service> getService(std::optional<service::Config> cfg = std::nullopt,
                                             bool runOnly = false) {
  if (!cfg) cfg = getServiceConfig();
  static sprogram program;  // the manager keeps a reference for the life of the process
  auto s = service::New(program, *cfg, runOnly, environment());
  if (!s) fatal(errors::WrapText("getService New err: " + s.error().Text() + " ", s.error()));
  gInteractive = service::Interactive(environment());
  auto logger = (*s)->Logger();
  if (!logger) fatal(logger.error());
  gLogger = *logger;
  return std::move(*s);
}

}  // namespace

void runCommand(const Invocation&) {
  // Buffers of large requests go back to the system when their connections close.
  platform::process::ReturnLargeBlocksAtOnce();
  // Clients of the local API, the events-server requests and the log all take descriptors; the
  // soft limit a service starts with is far below what the system allows.
  if (auto limit = platform::process::RaiseOpenFileLimit(); !limit) {
    log::Warn().Err(limit.error()).Msg("open file limit left as it is");
  }
  auto s = getService(std::nullopt, true);
  service::OnOtherSignal([](std::string_view name) {
    // Log rotation moves the file away, then sends SIGHUP: from here on entries go to a new file.
    if (name == "SIGHUP") log::Reopen();
    log::Info().Str("signal", name).Msg("signal received");
  });
  if (auto err = s->Run()) {
    log::Fatal().Err(errors::Wrap("command line run", err)).Send();
    return;
  }
  // The reader and heartbeat tasks run for the life of the process and are never joined: end it
  // here rather than run static destructors under them. Entries are written whole as they come.
  std::fflush(nullptr);
  std::_Exit(0);
}

void installCommand(const Invocation& inv) {
  service::Config c = getServiceConfig();
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (!ec) c.workingDirectory = platform::file::TextOf(cwd);
  c.runAtLoad = true;
  c.keepAlive = true;
  // The package's account, where the package made it; a build-folder install has none and keeps
  // running as root.
  if (service::UserExists(kServiceUser)) c.user = kServiceUser;
  // Relative folders are relative to the working folder, which the unit keeps.
  const auto& paths = config::Paths();
  for (const std::string* folder : {&paths.Config, &paths.Log, &paths.Data}) {
    auto full = std::filesystem::absolute(platform::file::PathOf(*folder), ec);
    c.writablePaths.push_back(ec ? *folder : platform::file::TextOf(full.lexically_normal()));
  }
  // What the settings switch on must not be blocked by the unit's confinement: the ports they
  // list (a board's UART, an adapter of an unusual class) and the hot-plug monitor's socket.
  if (auto readers = terminal::tty::LoadReaderSettings()) {
    for (const auto& port : readers->Ports) {
      // A port not plugged in now is left to the device classes the unit allows anyway.
      if (auto real = platform::serial::ResolvePortName(port)) c.devices.push_back(*real);
    }
    c.netlink = readers->Hotplug;
  }
  // The GPIO chips, for pins on the gpiod driver. Read as run reads it, its fallbacks unwritten:
  // a driver run would not use leaves them closed.
  config::Fallbacks pinFallbacks;
  c.gpio = terminal::gpio::LoadPinSettings(config::Settings(), pinFallbacks).driver ==
           terminal::gpio::DriverKind::Gpiod;
  c.arguments.push_back("run");
  c.arguments.insert(c.arguments.end(), inv.args.begin(), inv.args.end());
  // The map keeps the flags in the order of their long names.
  for (const auto& [name, value] : inv.flags) c.arguments.push_back("--" + name + "=" + value);

  auto s = getService(c);
  if (auto err = s->Install()) {
    log::Fatal().Err(err).Send();
    return;
  }
  log::Info().Msgf("service '%s' successfully installed", c.name);
}

void removeCommand(const Invocation&) {
  auto s = getService();
  (void)s->Stop();  // it need not be running
  if (auto err = s->Uninstall()) fatal(err);
  log::Info().Msg("service successfully removed");
  std::exit(0);
}

void startCommand(const Invocation&) {
  auto s = getService();
  if (auto err = s->Start()) fatal(errors::Wrap("start service error", err));
  log::Info().Msg("start signal sent to service");
}

void stopCommand(const Invocation&) {
  auto s = getService();
  // Run by the service manager (from a scheduled job, say), the action leaves the service be.
  if (!gInteractive) return;
  (void)s->Stop();
  log::Info().Msg("stop signal sent to service");
}

void restartCommand(const Invocation&) {
  auto s = getService();
  log::Info().Msg("stopping service...");
  if (auto err = s->Stop()) fatal(errors::Wrap("stop service error", err));
  log::Info().Msg("service stopped");
  log::Info().Msg("starting service...");
  if (auto err = s->Start()) fatal(errors::Wrap("start service error", err));
  log::Info().Msg("service started");
}

}  // namespace cmd
