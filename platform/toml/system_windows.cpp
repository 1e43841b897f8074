/*
 * Supplies the Windows versions of the two system hooks used by the loader: lower-casing one
 * character and reading a whole file. LowerRune goes through UTF-16 and the invariant locale and
 * always returns true. ReadWholeFile reads in 64 KiB chunks up to kMaxFile, and its folder error
 * matches the Linux text.
 */
#include <windows.h>

#include <string>

#include "platform/toml/loader.h"
#include "platform/toml/system.h"
#include "platform/windows/error.h"
#include "platform/windows/wide.h"

namespace platform::toml {

bool LowerRune(char32_t cp, char32_t& lower) {
  wchar_t in[2], out[4];
  int len = 1;
  if (cp >= 0x10000) {
    // Code points above the BMP become a surrogate pair; for 0x10400 the offset 0x400 gives 0xD801
    // and 0xDC00.
    in[0] = static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
    in[1] = static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    len = 2;
  } else {
    in[0] = static_cast<wchar_t>(cp);
  }
  int n =
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, len, out, 4, nullptr, nullptr, 0);
  // Only a single non-surrogate unit or one valid surrogate pair is taken as the result.
  if (n == 1 && (out[0] < 0xD800 || out[0] > 0xDFFF)) {
    lower = out[0];
  } else if (n == 2 && out[0] >= 0xD800 && out[0] <= 0xDBFF && out[1] >= 0xDC00 &&
             out[1] <= 0xDFFF) {
    lower = 0x10000 + ((static_cast<char32_t>(out[0]) - 0xD800) << 10) + (out[1] - 0xDC00);
  } else {
    lower = cp;  // a mapping that changes the length is not one character's lower case
  }
  return true;
}

errors::Result<std::string> ReadWholeFile(const std::string& path) {
  HANDLE h = ::CreateFileW(windows::Widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // Opening a folder is refused with "access denied"; say what Linux says, at the read.
    DWORD attrs = ::GetFileAttributesW(windows::Widen(path).c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return errors::Fail(errors::New("read " + path + ": is a directory"));
    }
    return errors::Fail(windows::SysError("open", path, code));
  }
  std::string data;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD code = ::GetLastError();
      ::CloseHandle(h);
      return errors::Fail(windows::SysError("read", path, code));
    }
    if (n == 0) break;
    // The size check comes before appending, so the string never grows past kMaxFile.
    if (data.size() + n > kMaxFile) {
      ::CloseHandle(h);
      return errors::Fail(errors::New("read " + path + ": file too large"));
    }
    data.append(buf, n);
  }
  ::CloseHandle(h);
  return data;
}

}  // namespace platform::toml
