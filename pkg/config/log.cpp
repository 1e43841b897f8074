#include "pkg/config/log.h"

#include <memory>

#include "pkg/config/config.h"
#include "platform/log/log.h"
#include "platform/log/outputs.h"

namespace config {

namespace errors = platform::errors;

namespace {

namespace log = platform::log;

LogSettings gLogging;

// Joins and cleans a path as the system's path rules do: no doubled slashes, no "." parts, ".."
// taking away the part before it.
std::string joinPath(const std::string& dir, const std::string& name) {
  std::string p = dir.empty() ? name : name.empty() ? dir : dir + "/" + name;
  if (p.empty()) return {};
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string part =
        p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

bool TerminalOutput = false;
std::string LevelOverride;

void Describe(platform::toml::Fields& f, ConsoleLogSettings& s) { f("Level", s.Level); }

void Describe(platform::toml::Fields& f, FileLogSettings& s) {
  f("Level", s.Level)("file_name", s.FileName)("FilePath", s.FilePath)("max_size", s.MaxSize);
  f("max_backups", s.MaxBackups)("Compress", s.Compress);
}

void Describe(platform::toml::Fields& f, LogSettings& s) {
  f("Mode", s.Mode)("Level", s.Level)("Console", s.Console)("File", s.File);
}

const LogSettings& Logging() { return gLogging; }

void initLogger() {
  log::SetLevel(log::Level::Error);
  log::SetCaller(true);
  log::SetOutputs({std::make_shared<log::ConsoleOutput>(2, true)});
}

platform::errors::Result<LogSettings> logSettings() { return logSettings(Settings()); }

platform::errors::Result<LogSettings> logSettings(const platform::toml::Loader& settings) {
  LogSettings s = gLogging;
  if (auto err = settings.Decode("log", s))
    return errors::Fail(errors::Wrap("cannot unmarshal log", err));
  if (!LevelOverride.empty()) s.Level = LevelOverride;
  if (TerminalOutput) s.Mode.push_back("console");
  if (s.Console.Level.empty()) s.Console.Level = s.Level;
  if (s.File.Level.empty()) s.File.Level = s.Level;
  s.File.FilePath = joinPath(Paths().Log, s.File.FileName);
  for (const auto& mode : s.Mode) {
    if (mode != "file" && mode != "console") {
      return errors::Fail(platform::errors::Newf("log mode %s, does not exist", mode));
    }
  }
  return s;
}

std::optional<log::Level> OutputLevel(const LogSettings& s) {
  if (s.Mode.empty()) return std::nullopt;
  return log::ParseLevel(s.Level);
}

platform::errors::Error setLogger() {
  auto settings = logSettings();
  if (!settings) return settings.error();
  LogSettings& s = *settings;

  std::vector<std::shared_ptr<log::Output>> outputs;
  for (const auto& mode : s.Mode) {
    if (mode == "file") {
      outputs.push_back(std::make_shared<log::FileOutput>(
          log::FileOptions{s.File.FilePath, s.File.MaxSize, s.File.MaxBackups}));
    } else {
      outputs.push_back(std::make_shared<log::ConsoleOutput>(2, true));
    }
  }
  gLogging = s;
  // With no output at all the start-up console logger stays, level included.
  if (auto level = OutputLevel(s)) {
    log::SetLevel(*level);
    log::SetOutputs(std::move(outputs));
  }
  return {};
}

}  // namespace config
