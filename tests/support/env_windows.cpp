#include <stdlib.h>
#include <windows.h>

#include "tests/support/env.h"

namespace testsupport {

// The run-time's copy and the process's own both change, so readers of either see the value.
void SetEnv(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
}

// An empty value removes the variable.
void UnsetEnv(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

}  // namespace testsupport
