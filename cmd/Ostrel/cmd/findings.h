// What `config check` finds in settings that let run start: values run logs as errors and replaces
// with others, a log level that silences every entry, and settings that work but are likely not
// what the site wants. Each is judged by the same code run reads the setting with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/terminal/tty/naming.h"
#include "platform/toml/loader.h"

namespace cmd {

struct SettingFinding {
  // Error: run writes an error entry and uses another value, or logs nothing at all. Warning: run
  // uses the value as it is, but it is likely a slip (a reader not plugged in yet, a serial
  // number every terminal shares).
  enum class Severity { Error, Warning };
  Severity severity = Severity::Error;
  // "<file>:<line>", "<file>" when the line is unknown, "--level", "(built-in)" for a default
  // that no file holds.
  std::string where;
  std::string key;      // dotted, lower case
  std::string value;    // in TOML spelling
  std::string problem;  // what is wrong with it
  std::string outcome;  // what run does about it: "run uses ...", "run logs nothing"

  // `finding error /etc/Fenwa/tilo/app.toml:2: log.level = "Information": not a level (...);
  // run logs nothing`; "warning" in the place of "error" for a warning.
  std::string Text() const;
};

// A serial port present now, as the controller would see it.
struct PresentPort {
  std::string id;  // its identity under the naming in force
  terminal::tty::PortNames names;
};

// The findings on the merged settings, in a fixed order (log, readers, terminal, offline,
// observe); layers (lowest first) say where each value was written. The logging flags are taken
// from config::LevelOverride and config::TerminalOutput, as run takes them. ports: the serial
// ports present now; nullopt when they could not be listed, and then no role is judged.
std::vector<SettingFinding> SettingFindings(const platform::toml::Loader& settings,
                                            const std::vector<config::Layer>& layers,
                                            const std::optional<std::vector<PresentPort>>& ports);

}  // namespace cmd
