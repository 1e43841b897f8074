#include "platform/windows/process.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "platform/windows/wide.h"

namespace platform::windows {

std::optional<std::string> ParentExe(const std::vector<ProcessEntry>& processes, uint32_t self) {
  const ProcessEntry* me = nullptr;
  for (const auto& p : processes) {
    if (p.pid == self) me = &p;
  }
  if (!me) return std::nullopt;
  // Process 0 is the idle process, which is nobody's real parent.
  if (me->parent == 0 || me->parent == self) return std::nullopt;
  for (const auto& p : processes) {
    if (p.pid == me->parent) return p.exe;
  }
  return std::nullopt;
}

std::optional<std::string> ParentExe() {
  std::vector<ProcessEntry> list;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    list.push_back({e.th32ProcessID, e.th32ParentProcessID, Narrow(e.szExeFile)});
  }
  ::CloseHandle(snap);
  return ParentExe(list, ::GetCurrentProcessId());
}

}  // namespace platform::windows
