#include "pkg/config/check.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "configs/configs.h"
#include "pkg/config/address.h"
#include "pkg/config/config.h"
#include "pkg/terminal/gpio/numbers.h"
#include "platform/log/log.h"
#include "platform/text/nearest.h"
#include "platform/toml/decode.h"

namespace config {

namespace errors = platform::errors;

namespace {

namespace toml = platform::toml;
namespace log = platform::log;

std::string joinKey(const std::string& prefix, const std::string& key) {
  return prefix.empty() ? key : prefix + "." + key;
}

KeyType typeOf(const toml::Value& v) {
  switch (v.kind) {
    case toml::Value::Kind::Table:
      return KeyType::Table;
    case toml::Value::Kind::Int:
      return KeyType::Integer;
    case toml::Value::Kind::Bool:
      return KeyType::Boolean;
    case toml::Value::Kind::Array:
      return KeyType::TextList;
    default:
      return KeyType::Text;
  }
}

void addTree(KnownKeys& known, const toml::Table& t, const std::string& prefix) {
  for (const auto& [k, v] : t) {
    std::string path = joinKey(prefix, k);
    known[path] = typeOf(v);
    if (v.IsTable()) addTree(known, v.table, path);
  }
}

KnownKeys buildProgramKeys() {
  KnownKeys known;
  for (const auto& layer : configs::SettingsLayers()) {
    if (layer.err) continue;
    if (auto t = toml::Parse(layer.data)) addTree(known, *t, "");
  }
  // The folders of both systems, whatever the edition names; the tables only custom files carry;
  // and the decoded types where they are narrower than the embedded value's.
  for (const char* table : {"path.linux", "path.windows"}) {
    known["path"] = KeyType::Table;
    known[table] = KeyType::Table;
    for (const char* key : {"config", "sslcert", "sslkey", "log", "data"}) {
      known[std::string(table) + "." + key] = KeyType::Text;
    }
  }
  known["server"] = KeyType::Table;
  known["server.ip"] = KeyType::Text;
  known["server.port"] = KeyType::UInt32;
  // In no compiled-in file either: a [server] table there would turn a plain "server" value in a
  // custom file from a start failure into a warning.
  for (const char* key : {"scheme", "ca_file", "client_cert", "client_key"}) {
    known[std::string("server.") + key] = KeyType::Text;
  }
  known["server.keep_alive"] = KeyType::Boolean;
  known["readers"] = KeyType::Table;
  known["readers.ports"] = KeyType::TextList;
  known["readers.entry"] = KeyType::Text;
  known["readers.exit"] = KeyType::Text;
  // For tests only: where the by-path and by-id link folders are.
  known["readers.link_root"] = KeyType::Text;
  known["log.file.max_backups"] = KeyType::Int32;
  // One table per pin number the controller uses; any other number is unknown.
  known["pins.map"] = KeyType::Table;
  auto addPin = [&](int number) {
    const std::string table = "pins.map." + std::to_string(number);
    known[table] = KeyType::Table;
    known[table + ".line"] = KeyType::Integer;
    known[table + ".active_low"] = KeyType::Boolean;
    known[table + ".bias"] = KeyType::Text;
  };
  for (int n : terminal::gpio::kOutputs) addPin(n);
  for (int n : terminal::gpio::kLoopInputs) addPin(n);
  for (int n : terminal::gpio::kDoorInputs) addPin(n);
  return known;
}

template <typename T>
errors::Error decodeAs(const toml::Value& v, const std::string& key) {
  T out{};
  return toml::DecodeValue(v, key, out);
}

errors::Error decodeAs(const toml::Value& v, const std::string& key, KeyType t) {
  switch (t) {
    case KeyType::Table:
      if (v.IsTable()) return {};
      return errors::New(fmt::format("'{}' expected a table, got {}", key, toml::KindName(v.kind)));
    case KeyType::Text:
      return decodeAs<std::string>(v, key);
    case KeyType::Integer:
      return decodeAs<std::int64_t>(v, key);
    case KeyType::Int32:
      return decodeAs<std::int32_t>(v, key);
    case KeyType::UInt32:
      return decodeAs<std::uint32_t>(v, key);
    case KeyType::Boolean:
      return decodeAs<bool>(v, key);
    case KeyType::TextList:
      return decodeAs<std::vector<std::string>>(v, key);
  }
  return {};
}

// Why a value of the right type still cannot work, or empty. The events server's address is stored
// through the API and then read at every start: one no request can reach is worth a finding.
std::string unusable(const std::string& key, const toml::Value& v) {
  if (key == "server.ip") {
    std::string ip;
    if (toml::DecodeValue(v, key, ip) || UsableHost(ip)) return {};
    std::string shown;
    for (char c : std::string_view(ip).substr(0, 64)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (ip.size() > 64) shown += "...";
    return fmt::format("\"{}\" is neither an IPv4 address nor a host name", shown);
  }
  if (key == "server.port") {
    std::uint32_t port = 0;
    if (toml::DecodeValue(v, key, port) || UsablePort(port)) return {};
    return fmt::format("{} is not a port (1 to 65535)", port);
  }
  return {};
}

void walk(const toml::Table& t, const std::string& prefix, const toml::Positions& positions,
          const std::string& file, const KnownKeys& known, std::vector<Finding>& out) {
  for (const auto& [k, v] : t) {
    std::string path = joinKey(prefix, k);
    Finding f;
    f.file = file;
    f.key = path;
    if (auto p = positions.find(path); p != positions.end()) f.at = p->second;
    auto it = known.find(path);
    if (it == known.end()) {
      f.kind = Finding::Kind::UnknownKey;
      f.suggestion = NearestKey(path, known);
      out.push_back(std::move(f));
      continue;
    }
    if (auto err = decodeAs(v, path, it->second)) {
      f.kind = Finding::Kind::WrongType;
      f.expected = it->second;
      f.reason = err.Text();
      out.push_back(std::move(f));
      continue;
    }
    if (auto reason = unusable(path, v); !reason.empty()) {
      f.kind = Finding::Kind::BadValue;
      f.reason = std::move(reason);
      out.push_back(std::move(f));
      continue;
    }
    if (v.IsTable()) walk(v.table, path, positions, file, known, out);
  }
}

}  // namespace

std::string_view KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::Table:
      return "table";
    case KeyType::Text:
      return "text";
    case KeyType::Integer:
      return "integer";
    case KeyType::Int32:
      return "32-bit integer";
    case KeyType::UInt32:
      return "unsigned 32-bit integer";
    case KeyType::Boolean:
      return "boolean";
    case KeyType::TextList:
      return "list of texts";
  }
  return "value";
}

const KnownKeys& ProgramKeys() {
  static const KnownKeys known = buildProgramKeys();
  return known;
}

std::string NearestKey(std::string_view key, const KnownKeys& known) {
  const std::string lower = toml::LowerKey(key);
  const size_t limit = std::max<size_t>(2, lower.size() / 3);
  std::vector<std::string_view> candidates;
  candidates.reserve(known.size());
  for (const auto& [candidate, type] : known) candidates.push_back(candidate);
  return std::string(platform::text::Nearest(lower, candidates, limit));
}

std::string Finding::Text() const {
  std::string where = at.line ? fmt::format("{}:{}", file, at.line) : file;
  if (kind == Kind::UnknownKey) {
    std::string hint = suggestion.empty() ? "" : fmt::format(" (did you mean \"{}\"?)", suggestion);
    return fmt::format("unknown key \"{}\" in {}{}", key, where, hint);
  }
  if (kind == Kind::BadValue) {
    return fmt::format("unusable value for \"{}\" in {}: {}", key, where, reason);
  }
  return fmt::format("wrong type for \"{}\" in {}: expected {} ({})", key, where,
                     KeyTypeName(expected), reason);
}

std::vector<Finding> CheckTree(const toml::Table& tree, const toml::Positions& positions,
                               const std::string& file, const KnownKeys& known) {
  std::vector<Finding> out;
  walk(tree, "", positions, file, known, out);
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    if (a.at.line != b.at.line) return a.at.line < b.at.line;
    return a.at.column < b.at.column;
  });
  return out;
}

std::vector<Finding> CheckLayers() {
  std::vector<Finding> out;
  for (const auto& layer : Layers()) {
    // The embedded files define the known keys; only the files on disk are checked.
    if (layer.state != Layer::State::Read || layer.file.starts_with("embedded:")) continue;
    toml::Positions positions;
    auto tree = toml::Parse(layer.text, layer.file, &positions);
    if (!tree) continue;  // it parsed when it was merged
    auto found = CheckTree(*tree, positions, layer.file, ProgramKeys());
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

void warnUnknownKeys() {
  for (const auto& f : CheckLayers()) {
    if (f.kind != Finding::Kind::UnknownKey) continue;
    log::Warn()
        .Str("file", f.file)
        .Int("line", f.at.line)
        .Str("key", f.key)
        .Str("suggestion", f.suggestion)
        .Msg("unknown configuration key");
  }
}

}  // namespace config
