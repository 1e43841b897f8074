// The [readers] table of the configuration:
//
//   [readers]
//   # Serial ports that become readers besides the USB ones, in this order: device paths such as
//   # a /dev/serial/by-id/... link (an identity that survives re-plugging) or a pseudo-terminal;
//   # on Windows port names such as COM7.
//   ports = ["/dev/serial/by-id/usb-Scanner_0001-if00", "/dev/ttyS1"]
//   # Identities of the readers that serve the two directions of passage.
//   entry = "9a58e45b-620b-52d6-a3c9-927e7b08fe8f"
//   exit = "cb4a66ac-c0be-583b-a20d-dfc1b3c5520d"
//   # Which name a port goes by: "device", "by-path" or "by-id" (see naming.h).
//   naming = "by-path"
//   # Take up role readers that appear after the start; one entry when a reader goes and one
//   # when it comes back.
//   hotplug = true
#pragma once

#include <string>
#include <vector>

#include "pkg/config/fallback.h"
#include "pkg/terminal/tty/naming.h"
#include "platform/errors/errors.h"
#include "platform/errors/result.h"
#include "platform/toml/decode.h"
#include "platform/toml/loader.h"

namespace terminal::tty {

// The identities the reader roles have unless the configuration names others.
inline constexpr const char* kEntryReaderID = "9a58e45b-620b-52d6-a3c9-927e7b08fe8f";
inline constexpr const char* kExitReaderID = "cb4a66ac-c0be-583b-a20d-dfc1b3c5520d";

struct ReaderSettings {
  // Extra ports: device paths, listed after the USB ports (see ListReaderPorts).
  std::vector<std::string> Ports;
  // Reader identity (ReaderID of its port name) of the entry reader, direction in.
  std::string Entry = kEntryReaderID;
  // Reader identity of the exit reader, direction out.
  std::string Exit = kExitReaderID;
  // A Naming's text; see ReaderNaming.
  std::string Naming = "device";
  bool Hotplug = false;
  // Where the by-path and by-id folders are. Only tests move it: udev keeps them in /dev/serial.
  std::string LinkRoot = "/dev/serial";
};
void Describe(platform::toml::Fields& f, ReaderSettings& s);

// The [readers] table of settings over the defaults above.
platform::errors::Result<ReaderSettings> LoadReaderSettings(const platform::toml::Loader& settings);
// The same from the program's merged configuration (config::Settings()).
platform::errors::Result<ReaderSettings> LoadReaderSettings();

// The naming s asks for; an unknown text is logged as an error naming the key and the allowed
// values, and the device names are used.
Naming ReaderNaming(const ReaderSettings& s);
// The same decision, the unknown text added to fallbacks instead of logged.
Naming ReaderNaming(const ReaderSettings& s, config::Fallbacks& fallbacks);

// Why the controller cannot give the two roles out: entry and exit name the same reader. Two loops
// on one reader would take turns at its codes, each with its own direction.
platform::errors::Error SameReader(const std::string& entry, const std::string& exit);

}  // namespace terminal::tty
