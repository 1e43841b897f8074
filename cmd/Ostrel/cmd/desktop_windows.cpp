#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cmd/Ostrel/cmd/desktop.h"
#include "platform/windows/wide.h"

namespace cmd {
namespace {

std::vector<ProcessEntry> processes() {
  std::vector<ProcessEntry> list;
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return list;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = ::Process32FirstW(snap, &e); ok; ok = ::Process32NextW(snap, &e)) {
    list.push_back(
        {e.th32ProcessID, e.th32ParentProcessID, platform::windows::Narrow(e.szExeFile)});
  }
  ::CloseHandle(snap);
  return list;
}

}  // namespace

void GuardDesktopStart(std::chrono::milliseconds wait) {
  if (!StartedFromDesktop(ParentExe(processes(), ::GetCurrentProcessId()))) return;
  std::fputs("This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n",
             stderr);
  std::fflush(stderr);
  std::this_thread::sleep_for(wait);
  std::exit(1);
}

}  // namespace cmd
