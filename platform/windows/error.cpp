#include "platform/windows/error.h"

#include <windows.h>

#include "platform/windows/wide.h"

namespace platform::windows {

std::string ErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf), 0,
      nullptr);
  std::string text;
  if (n > 0 && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return "error " + std::to_string(code);
  // Lower-case start, as the errno texts of the Linux build: it follows "op path: " in a sentence.
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

errors::Error SysError(std::string_view op, std::string_view path, unsigned long code) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrorText(code);
  return errors::New(std::move(text));
}

errors::Error CallError(std::string_view op, unsigned long code) {
  std::string text(op);
  text += ": ";
  text += ErrorText(code);
  return errors::New(std::move(text));
}

}  // namespace platform::windows
