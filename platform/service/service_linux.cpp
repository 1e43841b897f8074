#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/service/exec_linux.h"
#include "platform/service/service.h"
#include "platform/service/watchdog.h"
#include "platform/thread/name.h"

namespace platform::service {
namespace {

errors::Error sysError(const std::string& what) {
  return errors::New(what + ": " + std::strerror(errno));
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Signals whose default action would end the process, which tools send for other reasons (log
// rotation's SIGHUP, a stray kill -USR1): taken like the stop signals, handed to the handler.
constexpr std::pair<int, std::string_view> kOtherSignals[] = {
    {SIGHUP, "SIGHUP"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}};

sigset_t heldSignals() {
  sigset_t set = stopSignals();
  for (const auto& [sig, name] : kOtherSignals) sigaddset(&set, sig);
  return set;
}

std::mutex gOtherMu;
std::function<void(std::string_view)> gOther;

// Takes the signals on a thread of its own until a stop signal comes. The signals stay blocked in
// every thread, so they wait as pending until sigwait accepts them: no handler runs, and a
// sanitizer's deferred handler delivery cannot hold them back while some thread sleeps in a system
// call.
void waitForStopSignal() {
  std::thread waiter([] {
    thread::SetName("signals");
    const sigset_t set = heldSignals();
    while (true) {
      int sig = 0;
      // Fails only for a set with an invalid signal in it.
      if (::sigwait(&set, &sig) != 0 || sig == SIGINT || sig == SIGTERM) return;
      for (const auto& [other, name] : kOtherSignals) {
        if (other != sig) continue;
        std::function<void(std::string_view)> handler;
        {
          std::lock_guard lk(gOtherMu);
          handler = gOther;
        }
        if (handler) handler(name);
      }
    }
  });
  waiter.join();
}

class ConsoleLogger final : public Logger {
 public:
  errors::Error Info(const std::string& text) override { return write(text); }
  errors::Error Error(const std::string& text) override { return write(text); }

 private:
  errors::Error write(const std::string& text) {
    std::string line = text + "\n";
    if (::write(2, line.data(), line.size()) < 0) return sysError("write");
    return {};
  }
};

class SyslogLogger final : public Logger {
 public:
  explicit SyslogLogger(std::string ident) : ident_(std::move(ident)) {
    ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
  }
  errors::Error Info(const std::string& text) override {
    ::syslog(LOG_INFO, "%s", text.c_str());
    return {};
  }
  errors::Error Error(const std::string& text) override {
    ::syslog(LOG_ERR, "%s", text.c_str());
    return {};
  }

 private:
  std::string ident_;  // openlog keeps the pointer
};

class Systemd final : public Service {
 public:
  Systemd(Program& p, Config c, Environment e)
      : program_(p), config_(std::move(c)), env_(std::move(e)) {}

  errors::Error Run() override {
    // Held from before the start, so that an early Ctrl+C still stops the program in order.
    BlockStopSignals();
    if (auto err = program_.Start(*this)) return err;
    Notify("READY=1");
    waitForStopSignal();
    Notify("STOPPING=1");
    return program_.Stop(*this);
  }

  errors::Error Install() override {
    std::string path = unitPath();
    if (exists(path)) return errors::Newf("service %s already exists", config_.name);
    std::string exe = env_.executable;
    if (exe.empty()) {
      char buf[4096];
      ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n < 0) return sysError("readlink /proc/self/exe");
      exe.assign(buf, static_cast<size_t>(n));
    }
    std::string text = UnitFile(config_, exe);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return sysError("open " + path);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = (::fsync(fd) == 0) && ok;
    int savedErrno = errno;
    ::close(fd);
    if (!ok) {
      errno = savedErrno;
      auto err = sysError("write " + path);
      ::unlink(path.c_str());
      return err;
    }
    // A unit the manager could not take up is taken back, so that a failed install can be retried
    // instead of meeting "already exists".
    auto undo = [&](errors::Error err) {
      ::unlink(path.c_str());
      (void)systemctl({"daemon-reload"});
      return err;
    };
    if (auto err = systemctl({"daemon-reload"})) return undo(err);
    if (config_.runAtLoad) {
      if (auto err = systemctl({"enable", unitName()})) return undo(err);
    }
    return {};
  }

  errors::Error Uninstall() override {
    std::string path = unitPath();
    if (!exists(path)) return errors::Newf("service %s is not installed", config_.name);
    if (auto err = systemctl({"disable", unitName()})) return err;
    if (::unlink(path.c_str()) != 0) return sysError("remove " + path);
    return systemctl({"daemon-reload"});
  }

  errors::Error Start() override { return systemctl({"start", unitName()}); }

  errors::Error Stop() override {
    if (auto err = systemctl({"stop", unitName()})) return err;
    // systemctl stop normally waits itself; poll as well so that a queued stop is seen through.
    auto until = std::chrono::steady_clock::now() + env_.stopWait;
    while (std::chrono::steady_clock::now() < until) {
      auto state = runCommand({env_.systemctl, "is-active", unitName()});
      // is-active exits non-zero once the unit is no longer active.
      if (!state.has_value()) return {};
      std::this_thread::sleep_for(env_.stopPoll);
    }
    return errors::Newf("service %s did not stop", config_.name);
  }

  errors::Result<std::shared_ptr<service::Logger>> Logger() override {
    if (Interactive(env_))
      return std::shared_ptr<service::Logger>(std::make_shared<ConsoleLogger>());
    return std::shared_ptr<service::Logger>(std::make_shared<SyslogLogger>(config_.name));
  }

 private:
  std::string unitName() const { return config_.name + ".service"; }
  std::string unitPath() const { return env_.unitDir + "/" + unitName(); }

  errors::Error systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), env_.systemctl);
    auto out = runCommand(args);
    return out.has_value() ? errors::Error() : out.error();
  }

  Program& program_;
  Config config_;
  Environment env_;
};

}  // namespace

// systemd's notification protocol: one datagram to $NOTIFY_SOCKET (a leading @ names an abstract
// socket). Without the variable (not Type=notify, or in a terminal) nothing is sent.
void Notify(const char* state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return;
  size_t len = std::strlen(path);
  sockaddr_un addr{};
  if (len >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  ::close(fd);
}

std::optional<std::chrono::microseconds> WatchdogInterval() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (!usec || !*usec) return std::nullopt;
  // Set for the main process only: a child that inherited the variables is not watched.
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
    char* end = nullptr;
    errno = 0;
    long long p = std::strtoll(pid, &end, 10);
    if (errno != 0 || *end != '\0' || p != static_cast<long long>(::getpid())) return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(usec, &end, 10);
  if (errno != 0 || *end != '\0' || n == 0 || usec[0] == '-') return std::nullopt;
  return std::chrono::microseconds(n);
}

void IgnoreClosedPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

// systemd sees the process end by itself.
void ReportFatalStop() {}

int SettingsFailureStatus() { return Interactive(Environment{}) ? 255 : kSettingsExitStatus; }

void BlockStopSignals() {
  const sigset_t set = heldSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void OnOtherSignal(std::function<void(std::string_view name)> handler) {
  std::lock_guard lk(gOtherMu);
  gOther = std::move(handler);
}

bool UserExists(const std::string& name) {
  // Looked up through NSS, so accounts from any configured source count.
  return !name.empty() && ::getpwnam(name.c_str()) != nullptr;
}

bool Interactive(const Environment& env) {
  // Without a service system nothing can have started us as a service.
  if (!exists(env.systemdRuntime)) return true;
  const char* id = std::getenv("INVOCATION_ID");
  if (id && *id) return false;
  return ::getppid() != 1;
}

errors::Result<std::unique_ptr<Service>> New(Program& program, Config config, bool runOnly,
                                             Environment env) {
  if (config.name.empty()) return errors::Fail(errors::New("Config.Name field is required."));
  if (!runOnly && !exists(env.systemdRuntime)) {
    return errors::Fail(errors::New("No service system detected."));
  }
  return std::unique_ptr<Service>(
      std::make_unique<Systemd>(program, std::move(config), std::move(env)));
}

}  // namespace platform::service
