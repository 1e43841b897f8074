#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/process/arguments.h"
#include "platform/windows/wide.h"

namespace platform::process {

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  // The same splitting rules as the C run-time's, applied to the UTF-16 line.
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    // Out of memory this early: the ANSI arguments are better than none.
    if (argc <= 1) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> out;
  for (int i = 1; i < count; ++i) out.push_back(windows::Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace platform::process
