// The program as a source of the Windows Application log, and the logger that reports to it.
#include "platform/service/eventlog_windows.h"

#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace platform::service::detail {

namespace {

// Where the event log finds the sources of the Application log.
constexpr const wchar_t* kEventLogSources =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// A message file every Windows has whose messages are just the inserted text.
constexpr const wchar_t* kEventMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr DWORD kEventInfoId = 1;
constexpr DWORD kEventErrorId = 3;

std::wstring eventSourceKey(const std::string& name) {
  return kEventLogSources + windows::Widen(name);
}

class eventLogger final : public Logger {
 public:
  explicit eventLogger(HANDLE source) : source_(source) {}
  eventLogger(const eventLogger&) = delete;
  eventLogger& operator=(const eventLogger&) = delete;
  ~eventLogger() override { ::DeregisterEventSource(source_); }

  errors::Error Info(const std::string& text) override {
    return report(EVENTLOG_INFORMATION_TYPE, kEventInfoId, text);
  }
  errors::Error Error(const std::string& text) override {
    return report(EVENTLOG_ERROR_TYPE, kEventErrorId, text);
  }

 private:
  errors::Error report(WORD type, DWORD id, const std::string& text) {
    const std::wstring wide = windows::Widen(text);
    const wchar_t* strings[] = {wide.c_str()};
    if (!::ReportEventW(source_, type, 0, id, nullptr, 1, 0, strings, nullptr)) {
      return windows::CallError("ReportEventW", ::GetLastError());
    }
    return {};
  }

  HANDLE source_;
};

}  // namespace

LONG SetupEventLogSource(const std::string& name) {
  const std::wstring path = eventSourceKey(name);
  HKEY key = nullptr;
  DWORD disposition = 0;
  LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_SET_VALUE, nullptr, &key, &disposition);
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition == REG_OPENED_EXISTING_KEY) {
    ::RegCloseKey(key);
    return ERROR_SUCCESS;
  }
  const std::wstring file = kEventMessageFile;
  rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(key);
  // A half-written source would stay behind the deleted service.
  if (rc != ERROR_SUCCESS) ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
  return rc;
}

LONG RemoveEventLogSource(const std::string& name) {
  const std::wstring key = eventSourceKey(name);
  return ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
}

errors::Result<std::shared_ptr<Logger>> NewEventLogger(const std::string& name) {
  HANDLE source = ::RegisterEventSourceW(nullptr, windows::Widen(name).c_str());
  if (!source) return errors::Fail(windows::CallError("RegisterEventSourceW", ::GetLastError()));
  return std::shared_ptr<Logger>(std::make_shared<eventLogger>(source));
}

}  // namespace platform::service::detail
