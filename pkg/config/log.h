// Logging set-up: the start-up console logger, then the outputs, level and files of the [log]
// table with the command-line overrides applied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/errors/result.h"
#include "platform/log/log.h"
#include "platform/toml/decode.h"
#include "platform/toml/loader.h"

namespace config {

struct ConsoleLogSettings {
  std::string Level;
};

struct FileLogSettings {
  std::string Level;
  std::string FileName;
  std::string FilePath;
  std::int64_t MaxSize = 0;
  int MaxBackups = 0;
  bool Compress = false;
};

struct LogSettings {
  std::vector<std::string> Mode;
  std::string Level;
  ConsoleLogSettings Console;
  FileLogSettings File;
};
void Describe(platform::toml::Fields& f, ConsoleLogSettings& s);
void Describe(platform::toml::Fields& f, FileLogSettings& s);
void Describe(platform::toml::Fields& f, LogSettings& s);

// Set from the command line before NewContext: --terminal adds a console output, --level replaces
// the configured level.
extern bool TerminalOutput;
extern std::string LevelOverride;

// The logging settings in force after setLogger.
const LogSettings& Logging();

// Console on standard error, level error: what the program logs through until setLogger.
void initLogger();

// The [log] table with the command-line overrides applied, as setLogger would apply it; nothing
// is set up. Fails as setLogger does on a value of the wrong type or an unknown mode.
platform::errors::Result<LogSettings> logSettings();
// The same from settings rather than the program's merged configuration.
platform::errors::Result<LogSettings> logSettings(const platform::toml::Loader& settings);

// The level setLogger gives the outputs of s: nullopt when s has no output, which leaves the
// start-up logger and its level in place. A word that names no level gives Level::None, under
// which nothing at all is logged.
std::optional<platform::log::Level> OutputLevel(const LogSettings& s);

// Applies the [log] table. An unknown mode fails and leaves the start-up logger in place; an
// empty mode list keeps the start-up logger as it is.
platform::errors::Error setLogger();

}  // namespace config
