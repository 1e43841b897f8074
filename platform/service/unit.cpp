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

// One path of a space-separated list: quoted, so that a space in it does not split it.
std::string quotePath(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c == '\n' ? ' ' : c;
  }
  return out + "\"";
}

// A device node path that DeviceAllow= takes as it is: under /dev, no spaces, quotes, specifiers or
// other characters its parser would take apart. A port under another name stays closed.
bool plainDevicePath(const std::string& p) {
  if (!p.starts_with("/dev/") || p.find("/../") != std::string::npos) return false;
  for (char c : p) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '_' || c == '-' || c == '.' || c == ':' || c == '+';
    if (!plain) return false;
  }
  return true;
}

// True when path is folder or lies below it.
bool below(const std::string& path, const std::string& folder) {
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

bool belowAny(const std::vector<std::string>& paths, std::initializer_list<const char*> folders) {
  for (const auto& p : paths) {
    for (const char* f : folders) {
      if (below(p, f)) return true;
    }
  }
  return false;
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
  // The manual page the package installs; `systemctl status` names it.
  u += "Documentation=man:Ostrel(8)\n";
  u += "After=network-online.target\n";
  u += "Wants=network-online.target\n";
  u += "\n[Service]\n";
  u += "Type=notify\n";
  u += "NotifyAccess=main\n";
  u += "ExecStart=" + exec + "\n";
  if (!c.workingDirectory.empty()) {
    u += "WorkingDirectory=" + escapeSpecifiers(c.workingDirectory) + "\n";
  }
  u += std::string("Restart=") + (c.keepAlive ? "on-failure" : "no") + "\n";
  if (c.keepAlive) {
    u += "RestartSec=2s\n";
    // Restarting cannot mend a settings error; the service stays failed until an operator acts.
    u += "RestartPreventExitStatus=" + std::to_string(kSettingsExitStatus) + "\n";
  }
  u += "WatchdogSec=" + std::to_string(kWatchdogInterval.count()) + "s\n";
  u += "KillMode=mixed\n";
  u += "TimeoutStopSec=30\n";
  if (!c.user.empty()) {
    u += "User=" + escapeSpecifiers(c.user) + "\n";
    u += "Group=" + escapeSpecifiers(c.user) + "\n";
    // The serial ports belong to this group.
    u += "SupplementaryGroups=dialout\n";
  }

  // What the program needs: its folders, the serial ports, IP sockets for the local API and the
  // events server, local sockets for the journal and the service manager, netlink for the udev
  // monitor when hot-plug is on, and the GPIO chips when the pins drive them. Enumerating the ports
  // reads /sys and udev's database and needs no netlink socket.
  u += "UMask=0077\n";
  u += "NoNewPrivileges=yes\n";
  u += "CapabilityBoundingSet=\n";
  u += "AmbientCapabilities=\n";
  u += "ProtectSystem=strict\n";
  if (!c.writablePaths.empty()) {
    std::string list;
    for (const auto& p : c.writablePaths) list += (list.empty() ? "" : " ") + quotePath(p);
    u += "ReadWritePaths=" + list + "\n";
  }
  // A program or folder in a home or temporary folder (a build folder, say) must stay reachable.
  std::vector<std::string> used = c.writablePaths;
  used.push_back(executable);
  if (!c.workingDirectory.empty()) used.push_back(c.workingDirectory);
  u += std::string("ProtectHome=") +
       (belowAny(used, {"/home", "/root", "/run/user"}) ? "read-only" : "yes") + "\n";
  if (!belowAny(used, {"/tmp", "/var/tmp"})) u += "PrivateTmp=yes\n";
  u += "DevicePolicy=closed\n";
  // The serial device classes a reader can sit on: USB adapters and modems, the PC's own ports and
  // a small board's UART; then any other port the settings name.
  for (const char* cls : {"ttyUSB", "ttyACM", "ttyS", "ttyAMA"}) {
    u += std::string("DeviceAllow=char-") + cls + " rw\n";
  }
  for (const auto& d : c.devices) {
    if (plainDevicePath(d)) u += "DeviceAllow=" + d + " rw\n";
  }
  // Every GPIO chip: the setting may name one by its label, which no device path gives.
  if (c.gpio) u += "DeviceAllow=char-gpiochip rw\n";
  u += "ProtectProc=invisible\n";
  u += "ProcSubset=pid\n";
  u += "ProtectKernelTunables=yes\n";
  u += "ProtectKernelModules=yes\n";
  u += "ProtectKernelLogs=yes\n";
  u += "ProtectControlGroups=yes\n";
  u += "ProtectClock=yes\n";
  u += "ProtectHostname=yes\n";
  u += std::string("RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX") +
       (c.netlink ? " AF_NETLINK" : "") + "\n";
  u += "RestrictNamespaces=yes\n";
  u += "RestrictRealtime=yes\n";
  u += "RestrictSUIDSGID=yes\n";
  u += "LockPersonality=yes\n";
  u += "MemoryDenyWriteExecute=yes\n";
  u += "RemoveIPC=yes\n";
  u += "PrivateMounts=yes\n";
  u += "SystemCallArchitectures=native\n";
  u += "SystemCallFilter=@system-service\n";
  u += "SystemCallFilter=~@privileged\n";
  u += "SystemCallErrorNumber=EPERM\n";
  if (c.runAtLoad) {
    u += "\n[Install]\n";
    u += "WantedBy=multi-user.target\n";
  }
  return u;
}

}  // namespace platform::service
