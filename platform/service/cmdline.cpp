#include "platform/service/cmdline.h"

namespace platform::service {

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == '\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      // Before the closing quote every backslash is doubled, or the last would escape it.
      out.append(backslashes * 2, '\\');
      break;
    }
    if (arg[i] == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      // Backslashes not followed by a quote stand for themselves.
      out.append(backslashes, '\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back('"');
  return out;
}

std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  // The program name is read by other rules (no escapes at all): quotes around it, nothing else.
  std::string out = "\"";
  out += program;
  out += '"';
  for (const auto& a : args) {
    out += ' ';
    out += QuoteWindowsArg(a);
  }
  return out;
}

}  // namespace platform::service
