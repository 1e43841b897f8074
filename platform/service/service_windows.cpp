// The service control manager's side of the Windows service: install, remove, start, stop, and
// the dispatcher that runs the program as the service.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/service/cmdline.h"
#include "platform/service/console_windows.h"
#include "platform/service/eventlog_windows.h"
#include "platform/service/service.h"
#include "platform/service/watchdog.h"
#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace platform::service {
namespace {

// How long the manager is told a start or a stop may take before the next progress report.
constexpr DWORD kPendingHintMs = 10000;
constexpr auto kPendingBeat = std::chrono::seconds(2);

// The system's own text, which is what the manager's operations report.
errors::Error systemError(DWORD code) { return errors::New(windows::ErrorText(code)); }

class scHandle {
 public:
  explicit scHandle(SC_HANDLE h = nullptr) : h_(h) {}
  scHandle(const scHandle&) = delete;
  scHandle& operator=(const scHandle&) = delete;
  ~scHandle() {
    if (h_) ::CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

errors::Result<std::wstring> modulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return errors::Fail(windows::CallError("GetModuleFileNameW", ::GetLastError()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);  // cut short: a long path
  }
}

// What the service's control handler and its main function share while the dispatcher runs it.
class dispatch {
 public:
  void Report(DWORD state, DWORD accepted, DWORD hintMs, DWORD win32Exit = NO_ERROR,
              DWORD specificExit = 0) {
    std::lock_guard lk(mu_);
    if (failed_) return;  // the failure stays the last word
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    if (status_.dwCurrentState != state) status_.dwCheckPoint = 0;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = accepted;
    status_.dwWin32ExitCode = win32Exit;
    status_.dwServiceSpecificExitCode = specificExit;
    status_.dwWaitHint = hintMs;
    // Progress counts only while an operation is pending.
    if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) {
      ++status_.dwCheckPoint;
    } else {
      status_.dwCheckPoint = 0;
    }
    if (handle_) ::SetServiceStatus(handle_, &status_);
  }

  // The pending state once more with the next checkpoint: the manager sees the work go on.
  void Beat() {
    std::lock_guard lk(mu_);
    if (failed_) return;
    ++status_.dwCheckPoint;
    if (handle_) ::SetServiceStatus(handle_, &status_);
  }

  void Interrogate() {
    std::lock_guard lk(mu_);
    if (handle_) ::SetServiceStatus(handle_, &status_);
  }

  // Stopped with a failure, for a process about to end; false when there is no service to report.
  bool ReportFailed() {
    std::lock_guard lk(mu_);
    if (!handle_ || status_.dwCurrentState == SERVICE_STOPPED) return false;
    status_.dwCurrentState = SERVICE_STOPPED;
    status_.dwControlsAccepted = 0;
    status_.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status_.dwServiceSpecificExitCode = 255;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
    failed_ = true;
    ::SetServiceStatus(handle_, &status_);
    return true;
  }

  bool Failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }

  void RequestStop() {
    {
      std::lock_guard lk(mu_);
      stopRequested_ = true;
    }
    cv_.notify_all();
  }

  void WaitForStop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return stopRequested_; });
  }

  bool SetHandle(SERVICE_STATUS_HANDLE h) {
    std::lock_guard lk(mu_);
    handle_ = h;
    return h != nullptr;
  }

  errors::Error result;  // what Run returns, written by the main function

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;  // from the main function, before any report
  SERVICE_STATUS status_{};
  bool stopRequested_ = false;
  bool failed_ = false;  // reported stopped by ReportFailed
};

class controlManager final : public Service {
 public:
  controlManager(Program& p, Config c, Environment e)
      : program_(p), config_(std::move(c)), env_(std::move(e)) {}

  errors::Error Run() override {
    if (!Interactive(env_)) return runDispatched();
    // Installed from before the start, so that an early Ctrl+C still stops the program in order.
    BlockStopSignals();
    if (auto err = program_.Start(*this)) {
      detail::ConsoleProgramStopped();
      return err;
    }
    detail::TakeConsoleStop();
    auto err = program_.Stop(*this);
    detail::ConsoleProgramStopped();
    return err;
  }

  errors::Error Install() override {
    std::string exe = env_.executable;
    if (exe.empty()) {
      auto path = modulePath();
      if (!path) return path.error();
      exe = windows::Narrow(*path);
    }
    scHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return systemError(::GetLastError());
    const std::wstring name = windows::Widen(config_.name);
    if (scHandle existing(::OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_STATUS));
        existing) {
      return errors::Newf("service %s already exists", config_.name);
    }
    const std::wstring binary = windows::Widen(WindowsCommandLine(exe, config_.arguments));
    const std::wstring display = windows::Widen(config_.displayName);
    // The service needs the network: the socket driver, then the TCP/IP stack.
    static constexpr wchar_t kDependencies[] = L"Afd\0Tcpip\0";
    scHandle svc(::CreateServiceW(scm.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_IGNORE, binary.c_str(), nullptr, nullptr,
                                  kDependencies, nullptr, nullptr));
    if (!svc) return systemError(::GetLastError());
    if (!config_.description.empty()) {
      std::wstring description = windows::Widen(config_.description);
      SERVICE_DESCRIPTIONW d{description.data()};
      if (!::ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &d)) {
        const DWORD code = ::GetLastError();
        ::DeleteService(svc.get());
        return systemError(code);
      }
    }
    if (LONG rc = detail::SetupEventLogSource(config_.name); rc != ERROR_SUCCESS) {
      ::DeleteService(svc.get());
      return errors::Newf("SetupEventLogSource() failed: %s",
                          windows::ErrorText(static_cast<DWORD>(rc)));
    }
    return {};
  }

  errors::Error Uninstall() override {
    scHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return systemError(::GetLastError());
    const std::wstring name = windows::Widen(config_.name);
    scHandle svc(::OpenServiceW(scm.get(), name.c_str(), DELETE));
    if (!svc) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
        return errors::Newf("service %s is not installed", config_.name);
      }
      return systemError(code);
    }
    if (!::DeleteService(svc.get())) return systemError(::GetLastError());
    if (LONG rc = detail::RemoveEventLogSource(config_.name); rc != ERROR_SUCCESS) {
      return errors::Newf("RemoveEventLogSource() failed: %s",
                          windows::ErrorText(static_cast<DWORD>(rc)));
    }
    return {};
  }

  errors::Error Start() override {
    auto svc = open(SERVICE_START);
    if (!svc) return svc.error();
    if (!::StartServiceW((*svc)->get(), 0, nullptr)) return systemError(::GetLastError());
    return {};
  }

  errors::Error Stop() override {
    auto svc = open(SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!svc) return svc.error();
    SERVICE_STATUS status{};
    if (!::ControlService((*svc)->get(), SERVICE_CONTROL_STOP, &status)) {
      return systemError(::GetLastError());
    }
    const auto until = std::chrono::steady_clock::now() + env_.stopWait;
    for (;;) {
      if (status.dwCurrentState == SERVICE_STOPPED) return {};
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(env_.stopPoll);
      if (!::QueryServiceStatus((*svc)->get(), &status)) return systemError(::GetLastError());
    }
    return errors::Newf("service %s did not stop", config_.name);
  }

  errors::Result<std::shared_ptr<service::Logger>> Logger() override {
    if (Interactive(env_)) return detail::NewConsoleLogger();
    return detail::NewEventLogger(config_.name);
  }

 private:
  errors::Result<std::unique_ptr<scHandle>> open(DWORD access) {
    scHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return errors::Fail(systemError(::GetLastError()));
    auto svc = std::make_unique<scHandle>(
        ::OpenServiceW(scm.get(), windows::Widen(config_.name).c_str(), access));
    if (!*svc) return errors::Fail(systemError(::GetLastError()));
    return svc;
  }

  // Hands the process to the service control dispatcher, which calls serviceMain on a thread of
  // its own and returns once the service has reported itself stopped.
  errors::Error runDispatched() {
    running_ = this;
    // Stop and shutdown come through the service control handler only; a console handler would
    // take a technician's logoff for a stop.
    detail::ConsoleUnderDispatcher();
    std::wstring name = windows::Widen(config_.name);
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) return systemError(::GetLastError());
    // The manager was told of a failure that ends the process; returning would end it as a success.
    if (dispatch_.Failed()) {
      for (;;) ::Sleep(INFINITE);
    }
    return dispatch_.result;
  }

  static void WINAPI serviceMain(DWORD, LPWSTR*) { running_->serve(); }

 public:
  static void ReportFailed() {
    if (running_) running_->dispatch_.ReportFailed();
  }

 private:
  static DWORD WINAPI control(DWORD code, DWORD, void*, void* context) {
    auto* d = static_cast<dispatch*>(context);
    switch (code) {
      case SERVICE_CONTROL_INTERROGATE:
        d->Interrogate();
        return NO_ERROR;
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        d->RequestStop();
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  // Runs fn while reporting pending progress to the manager; returns its result.
  errors::Error whilePending(const std::function<errors::Error()>& fn) {
    auto work = std::async(std::launch::async, fn);
    while (work.wait_for(kPendingBeat) != std::future_status::ready) dispatch_.Beat();
    return work.get();
  }

  void serve() {
    const std::wstring name = windows::Widen(config_.name);
    if (!dispatch_.SetHandle(::RegisterServiceCtrlHandlerExW(name.c_str(), control, &dispatch_))) {
      // Nothing can be reported without the handle; the manager times the start out.
      dispatch_.result = windows::CallError("RegisterServiceCtrlHandlerExW", ::GetLastError());
      return;
    }
    dispatch_.Report(SERVICE_START_PENDING, 0, kPendingHintMs);
    if (auto err = whilePending([this] { return program_.Start(*this); })) {
      dispatch_.result = err;
      dispatch_.Report(SERVICE_STOPPED, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, 1);
      return;
    }
    dispatch_.Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0);
    dispatch_.WaitForStop();
    if (dispatch_.Failed()) return;  // the process is ending
    dispatch_.Report(SERVICE_STOP_PENDING, 0, kPendingHintMs);
    if (auto err = whilePending([this] { return program_.Stop(*this); })) {
      dispatch_.result = err;
      dispatch_.Report(SERVICE_STOPPED, 0, 0, ERROR_SERVICE_SPECIFIC_ERROR, 2);
      return;
    }
    dispatch_.Report(SERVICE_STOPPED, 0, 0);
  }

  static inline controlManager* running_ = nullptr;  // the dispatcher's callbacks take no context
  dispatch dispatch_;
  Program& program_;
  Config config_;
  Environment env_;
};

}  // namespace

// A write to a closed pipe fails with ERROR_NO_DATA; there is no signal to ignore.
void IgnoreClosedPipes() {}

void ReportFatalStop() { controlManager::ReportFailed(); }

// The service control manager restarts nothing by itself: every fatal error keeps its status.
int SettingsFailureStatus() { return 255; }

// Windows sends none of these signals.
void OnOtherSignal(std::function<void(std::string_view name)>) {}

errors::Result<std::unique_ptr<Service>> New(Program& program, Config config, bool,
                                             Environment env) {
  if (config.name.empty()) return errors::Fail(errors::New("Config.Name field is required."));
  return std::unique_ptr<Service>(
      std::make_unique<controlManager>(program, std::move(config), std::move(env)));
}

bool UserExists(const std::string&) { return false; }

// The service control manager has no watchdog.
std::optional<std::chrono::microseconds> WatchdogInterval() { return std::nullopt; }
void Notify(const char*) {}

}  // namespace platform::service
