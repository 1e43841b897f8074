#include <io.h>
#include <windows.h>

#include <cstdint>
#include <cwchar>
#include <mutex>
#include <string>

#include "platform/log/outputs.h"
#include "platform/windows/wide.h"

namespace platform::log {
namespace {

// The system's build number, 0 when it cannot be read.
std::uint32_t windowsBuild() {
  wchar_t buf[32] = {};
  DWORD size = sizeof buf;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                     L"CurrentBuild", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) {
    return 0;
  }
  std::uint32_t build = 0;
  for (const wchar_t* p = buf; *p >= L'0' && *p <= L'9'; ++p) {
    if (build > 100000000) return 0;
    build = build * 10 + static_cast<std::uint32_t>(*p - L'0');
  }
  return build;
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

bool usable(HANDLE h) { return h != INVALID_HANDLE_VALUE && h != nullptr; }

// A console takes UTF-16: the bytes of UTF-8 would be read in the console's code page.
void writeConsole(HANDLE h, std::string_view text) {
  std::wstring wide = windows::Widen(text);
  const wchar_t* p = wide.data();
  size_t left = wide.size();
  while (left > 0) {
    // Older consoles refuse very large writes; never split a surrogate pair between two.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 8192));
    if (chunk < left && p[chunk - 1] >= 0xD800 && p[chunk - 1] <= 0xDBFF) --chunk;
    DWORD n = 0;
    if (!::WriteConsoleW(h, p, chunk, &n, nullptr) || n == 0) return;
    p += n;
    left -= n;
  }
}

void writeBytes(HANDLE h, std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
    if (!::WriteFile(h, p, chunk, &n, nullptr) || n == 0) return;  // the line is lost
    p += n;
    left -= n;
  }
}

}  // namespace

void ConsoleOutput::Write(const Entry& e) {
  HANDLE h = handleOf(fd_);
  if (!usable(h)) return;  // no console and no redirection: a service, say
  std::call_once(decided_, [&] {
    DWORD mode = 0;
    console_ = ::GetConsoleMode(h, &mode) != 0;
    if (!colour_) return;
    mode_ = DecideConsoleColour(console_, windowsBuild(), [&] {
      DWORD now = 0;
      return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) &&
             ::GetConsoleMode(h, &now) && (now & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    });
    CONSOLE_SCREEN_BUFFER_INFO info{};
    plainAttr_ = ::GetConsoleScreenBufferInfo(h, &info) ? info.wAttributes
                                                        : (kAttrRed | kAttrGreen | kAttrBlue);
  });
  thread_local std::string buf;
  buf.clear();
  // The attribute path takes the escaped line apart again, stretch by stretch.
  FormatConsole(e, mode_ != ConsoleColour::None, buf);
  // Whole lines under one lock for every console output: lines never mix, and the attributes of
  // one line are not changed by another's under it.
  static std::mutex consoleMu;
  std::lock_guard lk(consoleMu);
  if (mode_ == ConsoleColour::TextAttributes) {
    for (const auto& s : AttributeStretches(buf, plainAttr_)) {
      ::SetConsoleTextAttribute(h, s.attributes);
      writeConsole(h, s.text);
    }
    ::SetConsoleTextAttribute(h, plainAttr_);
  } else if (console_) {
    writeConsole(h, buf);
  } else {
    writeBytes(h, buf);
  }
}

}  // namespace platform::log
