#include <windows.h>

#include <string>

#include "platform/thread/name.h"
#include "platform/windows/wide.h"

// Windows 10 1607 and later; kernel32's import library has them, these headers do not declare them.
extern "C" {
__declspec(dllimport) HRESULT WINAPI SetThreadDescription(HANDLE thread, PCWSTR description);
__declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
}

namespace platform::thread {

void SetName(std::string_view name) {
  // Cut at a byte count as on Linux, then widened: a name cut inside a character ends in U+FFFD
  // rather than failing.
  std::wstring wide = windows::Widen(name.substr(0, 15));
  // A name is a help, never a need: a system without descriptions leaves the thread unnamed.
  (void)::SetThreadDescription(::GetCurrentThread(), wide.c_str());
}

std::string Name() {
  PWSTR desc = nullptr;
  if (FAILED(::GetThreadDescription(::GetCurrentThread(), &desc)) || desc == nullptr) return {};
  std::string out = windows::Narrow(desc);
  ::LocalFree(desc);
  return out;
}

}  // namespace platform::thread
