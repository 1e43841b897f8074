#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service/console_windows.h"
#include "platform/service/service.h"
#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace platform::service {
namespace {

constexpr const char* kInteractiveGroup = "S-1-5-4";
constexpr const char* kServiceGroup = "S-1-5-6";

errors::Error unavailable(const char* what) {
  return errors::Newf("%s is not available on Windows in this build", what);
}

// Stop requests from the console, kept from the moment the handler is installed until a Run takes
// them, so that a Ctrl+C during the start-up still stops the program in order.
class consoleStops {
 public:
  void Install() {
    std::call_once(installed_, [] { ::SetConsoleCtrlHandler(handler, TRUE); });
  }

  bool Event(DWORD event) {
    bool ending = false;
    switch (event) {
      case CTRL_C_EVENT:
      case CTRL_BREAK_EVENT:
        break;
      case CTRL_CLOSE_EVENT:
      case CTRL_LOGOFF_EVENT:
      case CTRL_SHUTDOWN_EVENT:
        ending = true;
        break;
      default:
        return false;
    }
    std::unique_lock lk(mu_);
    requested_ = true;
    const uint64_t seen = stops_;
    cv_.notify_all();
    // Returning lets the system end the process: first the program stops, as on Ctrl+C. Should no
    // Run ever take the request, the system's own time limit for the handler ends the wait.
    if (ending) cv_.wait(lk, [&] { return stops_ != seen; });
    return true;
  }

  void TakeRequest() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return requested_; });
    requested_ = false;
  }

  void Stopped() {
    {
      std::lock_guard lk(mu_);
      ++stops_;
    }
    cv_.notify_all();
  }

 private:
  static BOOL WINAPI handler(DWORD event);

  std::once_flag installed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false;
  uint64_t stops_ = 0;  // how many Runs have stopped their program
};

consoleStops& stops() {
  static consoleStops s;
  return s;
}

BOOL WINAPI consoleStops::handler(DWORD event) { return stops().Event(event) ? TRUE : FALSE; }

// The process's token groups as SID texts, in the token's order; nothing when it cannot be read.
std::vector<std::string> tokenGroups() {
  std::vector<std::string> sids;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return sids;
  DWORD size = 0;
  (void)::GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  // TOKEN_GROUPS holds pointers: the buffer must be aligned for them.
  std::vector<uint64_t> buf((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  if (size > 0 && ::GetTokenInformation(token, TokenGroups, buf.data(), size, &size)) {
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf.data());
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      wchar_t* text = nullptr;
      if (::ConvertSidToStringSidW(groups->Groups[i].Sid, &text)) {
        sids.push_back(windows::Narrow(text));
        ::LocalFree(text);
      } else {
        sids.emplace_back();
      }
    }
  }
  ::CloseHandle(token);
  return sids;
}

bool interactiveByToken() {
  auto sids = tokenGroups();
  // A token that cannot be read tells nothing: count the process as started by a user, as where
  // no service system is found.
  if (sids.empty()) return true;
  return InteractiveByGroups(sids);
}

class ConsoleLogger final : public Logger {
 public:
  errors::Error Info(const std::string& text) override { return write(text); }
  errors::Error Error(const std::string& text) override { return write(text); }

 private:
  static errors::Error write(const std::string& text) {
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};  // no standard error to write to
    const std::string line = text + "\n";
    DWORD mode = 0;
    DWORD written = 0;
    // A console shows UTF-16 whatever its code page; a file or pipe gets the bytes as they are.
    if (::GetConsoleMode(h, &mode)) {
      const std::wstring wide = windows::Widen(line);
      if (!::WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
        return windows::CallError("WriteConsoleW", ::GetLastError());
      }
      return {};
    }
    if (!::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
      return windows::CallError("WriteFile", ::GetLastError());
    }
    return {};
  }
};

class controlManager final : public Service {
 public:
  controlManager(Program& p, Config c, Environment e)
      : program_(p), config_(std::move(c)), env_(std::move(e)) {}

  errors::Error Run() override {
    if (!Interactive(env_)) return unavailable("running under the service control manager");
    // Installed from before the start, so that an early Ctrl+C still stops the program in order.
    BlockStopSignals();
    auto& s = stops();
    if (auto err = program_.Start(*this)) {
      s.Stopped();
      return err;
    }
    s.TakeRequest();
    auto err = program_.Stop(*this);
    s.Stopped();
    return err;
  }

  errors::Error Install() override { return unavailable("installing a service"); }
  errors::Error Uninstall() override { return unavailable("removing a service"); }
  errors::Error Start() override { return unavailable("starting a service"); }
  errors::Error Stop() override { return unavailable("stopping a service"); }

  errors::Result<std::shared_ptr<service::Logger>> Logger() override {
    return std::shared_ptr<service::Logger>(std::make_shared<ConsoleLogger>());
  }

 private:
  Program& program_;
  Config config_;
  Environment env_;
};

}  // namespace

bool InteractiveByGroups(const std::vector<std::string>& sids) {
  for (const auto& sid : sids) {
    if (sid == kInteractiveGroup) return true;
    if (sid == kServiceGroup) return false;
  }
  return false;
}

bool OnConsoleEvent(unsigned long event) { return stops().Event(event); }

// A write to a closed pipe fails with ERROR_NO_DATA; there is no signal to ignore.
void IgnoreClosedPipes() {}

void BlockStopSignals() { stops().Install(); }

bool Interactive(const Environment&) {
  static const bool interactive = interactiveByToken();
  return interactive;
}

errors::Result<std::unique_ptr<Service>> New(Program& program, Config config, bool,
                                             Environment env) {
  if (config.name.empty()) return errors::Fail(errors::New("Config.Name field is required."));
  return std::unique_ptr<Service>(
      std::make_unique<controlManager>(program, std::move(config), std::move(env)));
}

}  // namespace platform::service
