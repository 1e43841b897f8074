// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on

#include "platform/process/figures.h"

namespace platform::process {

Figures ReadFigures() {
  Figures f;
  HANDLE self = ::GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS mem{};
  if (::GetProcessMemoryInfo(self, &mem, sizeof mem)) {
    f.residentBytes = static_cast<double>(mem.WorkingSetSize);
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles)) f.openFiles = static_cast<double>(handles);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    ULARGE_INTEGER t;
    t.LowPart = created.dwLowDateTime;
    t.HighPart = created.dwHighDateTime;
    // 100-nanosecond steps since 1601-01-01; the Unix epoch is 11644473600 s later.
    f.startTime = static_cast<double>(t.QuadPart) / 1e7 - 11644473600.0;
  }
  return f;
}

}  // namespace platform::process
