#include <windows.h>

#include <string>

#include "platform/thread/name.h"
#include "platform/windows/wide.h"

namespace platform::thread {

namespace {

// Thread descriptions came with Windows 10 1607; the program runs from Windows 7 on, so they are
// looked up at run time instead of imported (an import would stop the loader on older systems).
using setDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using getDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

struct descriptions {
  setDescription set = nullptr;
  getDescription get = nullptr;
};

const descriptions& kernel() {
  static const descriptions d = [] {
    descriptions out;
    // kernel32 is in every process: the handle needs no reference of its own.
    if (HMODULE k = ::GetModuleHandleW(L"kernel32.dll")) {
      out.set = reinterpret_cast<setDescription>(
          reinterpret_cast<void*>(::GetProcAddress(k, "SetThreadDescription")));
      out.get = reinterpret_cast<getDescription>(
          reinterpret_cast<void*>(::GetProcAddress(k, "GetThreadDescription")));
    }
    return out;
  }();
  return d;
}

}  // namespace

void SetName(std::string_view name) {
  // A name is a help, never a need: a system without descriptions leaves the thread unnamed.
  if (!kernel().set) return;
  // Cut at a byte count as on Linux, then widened: a name cut inside a character ends in U+FFFD
  // rather than failing.
  std::wstring wide = windows::Widen(name.substr(0, 15));
  (void)kernel().set(::GetCurrentThread(), wide.c_str());
}

std::string Name() {
  if (!kernel().get) return {};
  PWSTR desc = nullptr;
  if (FAILED(kernel().get(::GetCurrentThread(), &desc)) || desc == nullptr) return {};
  std::string out = windows::Narrow(desc);
  ::LocalFree(desc);
  return out;
}

}  // namespace platform::thread
