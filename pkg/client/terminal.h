// Who the terminal says it is to the events server, from the [terminal] table:
//
//   [terminal]
//   # The serial number every request and heartbeat carries.
//   serial_number = "1234567890"
//   # Whether the heartbeat carries the program's version, its uptime and the local address.
//   report_details = false
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/config/fallback.h"
#include "platform/toml/decode.h"
#include "platform/toml/loader.h"

namespace client {

// Every message names the terminal with this serial number unless [terminal] gives another.
inline constexpr const char* kSerialNumber = "1234567890";

struct TerminalSettings {
  std::string SerialNumber = kSerialNumber;
  bool ReportDetails = false;
};
void Describe(platform::toml::Fields& f, TerminalSettings& s);

// The [terminal] table of settings over the defaults. Each key stands alone: a value that cannot
// be used (an empty serial number, a report_details that is no boolean) is logged as an error that
// names the key and what it takes, and that key keeps its default.
TerminalSettings LoadTerminalSettings(const platform::toml::Loader& settings);
// The same decisions, each unusable value added to fallbacks instead of logged.
TerminalSettings LoadTerminalSettings(const platform::toml::Loader& settings,
                                      config::Fallbacks& fallbacks);

// The process's settings, read from the merged configuration (config::Settings()) on the first
// call, which the controller's first heartbeat makes at start-up.
const TerminalSettings& Terminal();

// Time since the process started, in whole seconds.
std::chrono::seconds Uptime();

// The address of the local interface that traffic to host (a name or an address) takes, as the
// routing table chooses it; nothing is sent. Empty when the host does not resolve or no route
// leads there.
std::string LocalAddressTowards(const std::string& host, std::uint32_t port);

}  // namespace client
