#include <windows.h>

#include <string>

#include "platform/process/executable.h"
#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace platform::process {

errors::Result<std::string> ExecutableDir() {
  // Paths may be longer than MAX_PATH; grow until the name fits.
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return errors::Fail(platform::windows::CallError("GetModuleFileNameW", ::GetLastError()));
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) {
      return errors::Fail(errors::New("GetModuleFileNameW: path too long"));
    }
    buf.resize(buf.size() * 2);
  }
  auto sep = buf.find_last_of(L"\\/");
  if (sep == std::wstring::npos) return platform::windows::Narrow(buf);
  // The folder of a program at a drive's root keeps its separator ("c:\").
  if (sep == 2 && buf[1] == L':') ++sep;
  return platform::windows::Narrow(std::wstring_view(buf).substr(0, sep));
}

}  // namespace platform::process
