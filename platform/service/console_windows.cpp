// The console control handler's stop requests for Run, and the logger on standard error.
#include "platform/service/console_windows.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace platform::service {

ConsoleAction ConsoleEventAction(bool underDispatcher, unsigned long event) {
  if (underDispatcher) return ConsoleAction::Pass;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return ConsoleAction::Stop;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return ConsoleAction::StopAndWait;
    default:
      return ConsoleAction::Pass;
  }
}

namespace {

// Stop requests from the console, kept from the moment the handler is installed until a Run takes
// them, so that a Ctrl+C during the start-up still stops the program in order.
class consoleStops {
 public:
  void Install() {
    std::call_once(installed_, [this] {
      // A service gets no handler at all: from its first moment, a logoff must not reach a stop.
      if (!Interactive(Environment{})) {
        underDispatcher_ = true;
        return;
      }
      ::SetConsoleCtrlHandler(handler, TRUE);
    });
  }

  void UnderDispatcher() {
    underDispatcher_ = true;
    ::SetConsoleCtrlHandler(handler, FALSE);
  }

  bool Event(DWORD event) {
    const ConsoleAction action = ConsoleEventAction(underDispatcher_, event);
    if (action == ConsoleAction::Pass) return false;
    const bool ending = action == ConsoleAction::StopAndWait;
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
  std::atomic<bool> underDispatcher_{false};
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

}  // namespace

bool OnConsoleEvent(unsigned long event) { return stops().Event(event); }

void BlockStopSignals() { stops().Install(); }

namespace detail {

void TakeConsoleStop() { stops().TakeRequest(); }

void ConsoleProgramStopped() { stops().Stopped(); }

void ConsoleUnderDispatcher() { stops().UnderDispatcher(); }

std::shared_ptr<Logger> NewConsoleLogger() { return std::make_shared<ConsoleLogger>(); }

}  // namespace detail
}  // namespace platform::service
