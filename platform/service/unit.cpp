#include <string>

#include "platform/service/service.h"

namespace platform::service {
namespace {

// systemd expands %-specifiers in most settings; a literal % is written %%.
std::string escapeSpecifiers(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    if (c == '\n') {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out;
}

// One ExecStart word: double quotes, with backslash escapes for \ and ", and $ and % doubled so
// that neither variable nor specifier expansion changes an argument.
std::string quoteWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '$':
        out += "$$";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string UnitFile(const Config& c, const std::string& executable) {
  std::string description = c.displayName;
  if (!c.description.empty()) {
    description += description.empty() ? "" : ": ";
    description += c.description;
  }
  if (description.empty()) description = c.name;

  std::string exec = quoteWord(executable);
  for (const auto& a : c.arguments) exec += " " + quoteWord(a);

  std::string u;
  u += "[Unit]\n";
  u += "Description=" + escapeSpecifiers(description) + "\n";
  u += "After=network-online.target\n";
  u += "Wants=network-online.target\n";
  u += "\n[Service]\n";
  u += "Type=notify\n";
  u += "NotifyAccess=main\n";
  u += "ExecStart=" + exec + "\n";
  if (!c.workingDirectory.empty()) {
    u += "WorkingDirectory=" + escapeSpecifiers(c.workingDirectory) + "\n";
  }
  u += std::string("Restart=") + (c.keepAlive ? "always" : "no") + "\n";
  u += "KillMode=mixed\n";
  u += "TimeoutStopSec=30\n";
  if (c.runAtLoad) {
    u += "\n[Install]\n";
    u += "WantedBy=multi-user.target\n";
  }
  return u;
}

}  // namespace platform::service
