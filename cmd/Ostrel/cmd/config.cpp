#include "cmd/Ostrel/cmd/config.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/Ostrel/cmd/findings.h"
#include "pkg/config/check.h"
#include "pkg/config/config.h"
#include "pkg/config/log.h"
#include "pkg/config/network.h"
#include "pkg/server/settings.h"
#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/manager.h"
#include "pkg/terminal/tty/settings.h"
#include "platform/log/log.h"
#include "platform/toml/emit.h"

namespace cmd {

namespace {

namespace toml = platform::toml;
namespace errors = platform::errors;

namespace tty = terminal::tty;

// --quiet: the exit status alone, for a unit's ExecStartPre= or a deployment script.
bool gQuiet = false;

void line(const std::string& text) {
  if (!gQuiet) std::fputs((text + "\n").c_str(), stdout);
}

std::string join(const std::vector<std::string>& items) {
  if (items.empty()) return "-";
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
  return out;
}

// The layer's file and what became of it; true when the layer is sound (missing custom files are).
bool printLayer(const config::Layer& l) {
  using State = config::Layer::State;
  switch (l.state) {
    case State::Read:
      line(fmt::format("layer {}: read {}", l.name, l.file));
      return true;
    case State::Missing:
      line(fmt::format("layer {}: missing {}", l.name, l.file));
      return true;
    case State::Unreadable:
      line(fmt::format("layer {}: unreadable {}: {}", l.name, l.file, l.err.Text()));
      return false;
    case State::Broken:
      if (auto* pe = errors::As<toml::ParseError>(l.err); pe && pe->at.line) {
        line(fmt::format("layer {}: broken {}:{}:{}: {}", l.name, l.file, pe->at.line,
                         pe->at.column, pe->description));
      } else {
        line(fmt::format("layer {}: broken {}: {}", l.name, l.file, l.err.Text()));
      }
      return false;
  }
  return false;
}

// What NewContext and the controller's start decode, without setting anything up; the first
// failure in their order, with their texts.
errors::Error startFailure(terminal::tty::ReaderSettings& readers, config::LogSettings& log,
                           config::ServerAddress& server) {
  auto logSettings = config::logSettings();
  if (!logSettings) return errors::Wrap("setLogger error", logSettings.error());
  log = *logSettings;
  config::VendorSettings vendor;
  if (auto err = config::Settings().Decode("vendor", vendor))
    return errors::Wrap("cannot unmarshal vendor", err);
  if (auto err = config::Settings().Decode("server", server))
    return errors::Wrap("getServer error", errors::Wrap("cannot unmarshal server", err));
  if (auto s = config::decodeServerSettings(); !s)
    return errors::Wrap("getServer error", s.error());
  auto r = terminal::tty::LoadReaderSettings();
  if (!r) return r.error();
  readers = *r;
  if (auto api = server::LoadOptions(config::Settings()); !api) return api.error();
  return {};
}

// The serial ports the controller would find now; nullopt when they cannot be listed.
std::optional<std::vector<PresentPort>> presentPorts() {
  // Its entries (a bad naming, a listed port missing) would only repeat the findings, on the
  // wrong stream.
  const auto level = platform::log::GetLevel();
  platform::log::SetLevel(platform::log::Level::None);
  auto list = tty::New()->Devices();
  platform::log::SetLevel(level);
  if (!list) return std::nullopt;
  std::vector<PresentPort> ports;
  for (const auto& d : *list) {
    PresentPort p{d->ID(), {}};
    if (auto r = std::dynamic_pointer_cast<tty::device>(d)) p.names = r->Names();
    ports.push_back(std::move(p));
  }
  return ports;
}

void printSettings(const terminal::tty::ReaderSettings& readers, const config::LogSettings& log,
                   const config::ServerAddress& server) {
  const auto& p = config::Paths();
  line(fmt::format("settings folders: config={} sslCert={} sslKey={} log={} data={}", p.Config,
                   p.SSLCert, p.SSLKey, p.Log, p.Data));
  line(fmt::format("settings log: mode={} level={} file={} max_size={} max_backups={}",
                   join(log.Mode), log.Level, log.File.FilePath, log.File.MaxSize,
                   log.File.MaxBackups));
  if (server.Ip.empty() && server.Port == 0) {
    line("settings server: not set");
  } else {
    line(fmt::format("settings server: ip={} port={}", server.Ip, server.Port));
  }
  line(fmt::format("settings readers: ports={} entry={} exit={}", join(readers.Ports),
                   readers.Entry, readers.Exit));
}

}  // namespace

void configCheckCommand(const Invocation& inv) {
  if (auto it = inv.flags.find("quiet"); it != inv.flags.end()) gQuiet = it->second == "true";
  // Not a word on either stream: the start-up logger's entries too.
  if (gQuiet) platform::log::SetLevel(platform::log::Level::None);
  if (auto it = inv.flags.find("level"); it != inv.flags.end()) config::LevelOverride = it->second;
  if (auto it = inv.flags.find("terminal"); it != inv.flags.end()) {
    config::TerminalOutput = it->second == "true";
  }
  auto cfg = inv.flags.find("config");
  // A table overwritten by a plain value is reported below as a value of the wrong type.
  config::Settings().SetMismatchReport([](const std::string&) {});
  errors::Error loadErr = config::loadConfig(cfg == inv.flags.end() ? "" : cfg->second);

  bool sound = true;
  for (const auto& l : config::Layers()) sound = printLayer(l) && sound;
  for (const auto& f : config::CheckLayers()) {
    line(f.Text());
    sound = false;
  }

  // Values run would replace or that silence its log; on settings that did not load, nothing
  // can be told of them.
  bool replaced = false;
  if (!loadErr) {
    for (const auto& f : SettingFindings(config::Settings(), config::Layers(), presentPorts())) {
      line(f.Text());
      replaced = replaced || f.severity == SettingFinding::Severity::Error;
    }
  }

  terminal::tty::ReaderSettings readers;
  config::LogSettings log;
  config::ServerAddress server;
  errors::Error startErr =
      loadErr ? errors::Wrap("loadConfig error", loadErr) : startFailure(readers, log, server);
  if (startErr) {
    line("start: fails: " + startErr.Text());
  } else {
    line("start: ok");
    printSettings(readers, log, server);
  }
  std::fflush(stdout);
  // Warnings alone leave the status at 0: a reader that is merely unplugged must not keep the
  // service from starting when the check runs before it.
  if (startErr) std::exit(kCheckWontStart);
  std::exit(sound && !replaced ? 0 : kCheckReplaces);
}

void configShowCommand(const Invocation&) {
  auto text = toml::Emit(config::Settings().Tree());
  if (!text) {
    std::fprintf(stderr, "Error: %s\n", text.error().Text().c_str());
    std::exit(1);
  }
  std::fputs(text->c_str(), stdout);
}

}  // namespace cmd
