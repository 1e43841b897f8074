// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on

#include "platform/process/figures.h"

namespace platform::process {

namespace {

// A FILETIME's 100-nanosecond steps.
double steps(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return static_cast<double>(v.QuadPart);
}

}  // namespace

// No descriptor limit: Windows gives none to read (see limits_windows.cpp).
Figures ReadFigures() {
  Figures f;
  HANDLE self = ::GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS_EX mem{};
  if (::GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem)) {
    f.residentBytes = static_cast<double>(mem.WorkingSetSize);
    f.virtualBytes = static_cast<double>(mem.PrivateUsage);
  }
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles)) f.openFiles = static_cast<double>(handles);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    // 100-nanosecond steps since 1601-01-01; the Unix epoch is 11644473600 s later.
    f.startTime = steps(created) / 1e7 - 11644473600.0;
    f.cpuSeconds = (steps(kernel) + steps(user)) / 1e7;
  }
  return f;
}

}  // namespace platform::process
