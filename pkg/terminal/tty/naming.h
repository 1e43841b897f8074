// Which name a reader port goes by, and so which identity it has. Kernel device names
// (/dev/ttyUSB0) follow the order the devices were found in; the links udev keeps under
// /dev/serial name a USB socket (by-path) or a device by its own serial number (by-id), and stay
// the same across reboots and re-plugging.
//
//   LinkFolders links;                                  // /dev/serial/by-path, /dev/serial/by-id
//   auto named = NameReaderPorts(ports, Naming::ByPath, links);
//   named[0].port.name;    // the by-path link, or the device name when there is none
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial/enumerate.h"

namespace terminal::tty {

enum class Naming { Device, ByPath, ByID };

// "device", "by-path", "by-id".
std::string_view Name(Naming n);
// The naming a [readers] naming text stands for; nothing for any other text.
std::optional<Naming> ParseNaming(std::string_view text);

// Where the stable links live: root/by-path and root/by-id.
struct LinkFolders {
  std::string root = "/dev/serial";
};

// Every name one port goes by; an empty text where the port has no such name.
struct PortNames {
  std::string device;  // as enumerated or listed: /dev/ttyUSB0, a listed link, COM3
  std::string byPath;
  std::string byID;
  std::string real;  // the line behind them all (symbolic links followed)

  // The name under n; the device name when the port has no such link.
  const std::string& Under(Naming n) const;
};

// A port that becomes a reader: its details under the chosen name, and all its names.
struct ReaderPort {
  platform::serial::PortDetails port;
  PortNames names;
};

// Gives each port the name of naming: port.name becomes that name (so the reader opens it and
// its identity is ReaderID of it). A port without the link naming asks for keeps its device name
// with a warning entry, once per port for as long as warned holds it (null: every time). On
// Windows, where COM names already stay with their device, by-path and by-id keep the COM names
// with a single warning entry.
std::vector<ReaderPort> NameReaderPorts(const std::vector<platform::serial::PortDetails>& ports,
                                        Naming naming, const LinkFolders& links,
                                        std::set<std::string>* warned = nullptr);

// A 36-character UUID (8-4-4-4-12 hexadecimal digits with hyphens): a reader identity, as
// opposed to a port name.
bool IsReaderID(std::string_view text);

// Whether role ([readers] entry or exit) names the reader of identity id and names: an identity
// is compared with id (letter case aside), any other text with each name of the port, so that a
// port name given under another naming than the one in force still finds its port.
bool HasRole(std::string_view role, const std::string& id, const PortNames& names);

}  // namespace terminal::tty
