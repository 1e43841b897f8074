#include "cmd/Ostrel/cmd/findings.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "pkg/client/terminal.h"
#include "pkg/config/fallback.h"
#include "pkg/config/log.h"
#include "pkg/controller/offline.h"
#include "pkg/observe/settings.h"
#include "pkg/terminal/gpio/settings.h"
#include "pkg/terminal/tty/settings.h"

namespace cmd {

namespace {

namespace toml = platform::toml;
namespace tty = terminal::tty;
using Severity = SettingFinding::Severity;

// Where a value is that no file holds: the program's own default.
constexpr const char* kBuiltIn = "(built-in)";

// The value under a dotted key of tree; nullptr when absent.
const toml::Value* valueAt(const toml::Table& tree, std::string_view key) {
  const toml::Table* t = &tree;
  for (;;) {
    const auto dot = key.find('.');
    auto it = t->find(key.substr(0, dot));
    if (it == t->end()) return nullptr;
    if (dot == std::string_view::npos) return &it->second;
    if (!it->second.IsTable()) return nullptr;
    t = &it->second.table;
    key.remove_prefix(dot + 1);
  }
}

// Each layer that was read, parsed again with the positions of its keys, highest first.
class Sources {
 public:
  explicit Sources(const std::vector<config::Layer>& layers) {
    for (auto l = layers.rbegin(); l != layers.rend(); ++l) {
      if (l->state != config::Layer::State::Read) continue;
      toml::Positions positions;
      auto tree = toml::Parse(l->text, l->file, &positions);
      if (tree) docs_.push_back({l->name, l->file, std::move(*tree), std::move(positions)});
    }
  }

  // Where the value of key in force was written: the highest layer that holds that very value
  // (a table is never replaced by a plain value, so a higher layer may hold one that lost), else
  // the highest that holds the key at all.
  std::string Where(std::string_view key, const toml::Value* inForce) const {
    const doc* found = nullptr;
    for (const auto& d : docs_) {
      const toml::Value* v = valueAt(d.tree, key);
      if (!v) continue;
      if (!inForce || *v == *inForce) {
        found = &d;
        break;
      }
      if (!found) found = &d;
    }
    if (!found) return kBuiltIn;
    auto p = found->positions.find(key);
    if (p == found->positions.end() || !p->second.line) return found->file;
    return fmt::format("{}:{}", found->file, p->second.line);
  }

  // The value of key in the compiled-in defaults; nullptr when they have none.
  const toml::Value* Default(std::string_view key) const {
    for (const auto& d : docs_) {
      if (d.name == "defaults") return valueAt(d.tree, key);
    }
    return nullptr;
  }

 private:
  struct doc {
    std::string name, file;
    toml::Table tree;
    toml::Positions positions;
  };
  std::vector<doc> docs_;
};

class Collector {
 public:
  Collector(const toml::Loader& settings, const Sources& sources)
      : settings_(settings), sources_(sources) {}

  void Add(Severity severity, std::string key, std::string value, std::string problem,
           std::string outcome, std::string where = {}) {
    SettingFinding f;
    f.severity = severity;
    f.where = where.empty() ? sources_.Where(key, settings_.Get(key)) : std::move(where);
    f.key = std::move(key);
    f.value = std::move(value);
    f.problem = std::move(problem);
    f.outcome = std::move(outcome);
    out_.push_back(std::move(f));
  }

  void Add(const config::Fallbacks& fallbacks) {
    for (const auto& fb : fallbacks) {
      std::string why = fb.err.Text();
      // The entry's text names the key; the finding has it in front already.
      if (why.starts_with(fb.key + ": ")) why.erase(0, fb.key.size() + 2);
      Add(Severity::Error, fb.key, fb.value, fmt::format("{}; it takes {}", why, fb.allowed),
          "run uses " + fb.used);
    }
  }

  std::vector<SettingFinding> Take() { return std::move(out_); }

 private:
  const toml::Loader& settings_;
  const Sources& sources_;
  std::vector<SettingFinding> out_;
};

void logFindings(const toml::Loader& settings, Collector& c) {
  auto s = config::logSettings(settings);
  if (!s) return;  // stops the start: reported as such
  auto level = config::OutputLevel(*s);
  if (!level || *level != platform::log::Level::None) return;
  c.Add(Severity::Error, "log.level", config::QuotedText(s->Level),
        "not a level (Trace, Debug, Info, Warn, Error, Fatal or Panic)", "run logs nothing",
        config::LevelOverride.empty() ? "" : "--level");
}

std::string_view roleKey(bool entry) { return entry ? "readers.entry" : "readers.exit"; }

void readerFindings(const toml::Loader& settings,
                    const std::optional<std::vector<PresentPort>>& ports, Collector& c) {
  auto r = tty::LoadReaderSettings(settings);
  if (!r) return;  // stops the start: reported as such
  config::Fallbacks fallbacks;
  (void)tty::ReaderNaming(*r, fallbacks);
  c.Add(fallbacks);
  if (auto err = tty::SameReader(r->Entry, r->Exit)) {
    c.Add(Severity::Error, "readers.exit", config::QuotedText(r->Exit),
          err.Text() + ": readers.entry names it too", "run serves no reader");
    return;
  }
  if (!ports) return;
  for (bool entry : {true, false}) {
    const std::string& role = entry ? r->Entry : r->Exit;
    bool present = false;
    for (const auto& p : *ports) present = present || tty::HasRole(role, p.id, p.names);
    if (present) continue;
    c.Add(Severity::Warning, std::string(roleKey(entry)), config::QuotedText(role),
          "matches no serial port present now",
          r->Hotplug ? "run takes the reader up when it is plugged in"
                     : "run serves it only if it is plugged in before the start");
  }
}

void terminalFindings(const toml::Loader& settings, const Sources& sources, Collector& c) {
  config::Fallbacks fallbacks;
  const client::TerminalSettings t = client::LoadTerminalSettings(settings, fallbacks);
  c.Add(fallbacks);
  for (const auto& f : fallbacks) {
    if (f.key == "terminal" || f.key == "terminal.serial_number") return;
  }
  const toml::Value* shipped = sources.Default("terminal.serial_number");
  const std::string serial =
      shipped && shipped->kind == toml::Value::Kind::Text ? shipped->text : client::kSerialNumber;
  if (t.SerialNumber != serial) return;
  c.Add(Severity::Warning, "terminal.serial_number", config::QuotedText(t.SerialNumber),
        "the shipped default, the same on every terminal left at it",
        "run gives it in every request and heartbeat");
}

void observeFindings(const toml::Loader& settings, Collector& c) {
  auto o = observe::LoadSettings(settings);
  if (o) return;
  const toml::Value* table = settings.Get("observe");
  const bool keyed = table && table->IsTable() && settings.IsSet("observe.listen");
  const std::string key = keyed ? "observe.listen" : "observe";
  const toml::Value* v = settings.Get(key);
  c.Add(Severity::Error, key, v ? config::ValueText(*v) : "-", o.error().Text(),
        "run serves no /health nor /metrics");
}

}  // namespace

std::string SettingFinding::Text() const {
  return fmt::format("finding {} {}: {} = {}: {}; {}",
                     severity == Severity::Error ? "error" : "warning", where, key, value, problem,
                     outcome);
}

std::vector<SettingFinding> SettingFindings(const toml::Loader& settings,
                                            const std::vector<config::Layer>& layers,
                                            const std::optional<std::vector<PresentPort>>& ports) {
  const Sources sources(layers);
  Collector c(settings, sources);
  logFindings(settings, c);
  readerFindings(settings, ports, c);
  terminalFindings(settings, sources, c);
  config::Fallbacks offline;
  (void)controller::LoadOfflineSettings(settings, offline);
  c.Add(offline);
  config::Fallbacks pins;
  (void)terminal::gpio::LoadPinSettings(settings, pins);
  c.Add(pins);
  observeFindings(settings, c);
  return c.Take();
}

}  // namespace cmd
