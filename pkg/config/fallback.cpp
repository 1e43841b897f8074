#include "pkg/config/fallback.h"

#include <fmt/format.h>

namespace config {

namespace {

namespace toml = platform::toml;

constexpr size_t kShown = 64;

std::string spell(const toml::Value& v) {
  switch (v.kind) {
    case toml::Value::Kind::Text:
      return QuotedText(v.text);
    case toml::Value::Kind::Int:
      return std::to_string(v.i);
    case toml::Value::Kind::Float:
      return fmt::format("{}", v.f);
    case toml::Value::Kind::Bool:
      return v.b ? "true" : "false";
    case toml::Value::Kind::DateTime:
      return v.text;
    case toml::Value::Kind::Array: {
      std::string out = "[";
      for (const auto& item : v.array) {
        if (out.size() > kShown) break;
        out += (out.size() > 1 ? ", " : "") + spell(item);
      }
      return out + "]";
    }
    case toml::Value::Kind::Table:
      return "{...}";
  }
  return {};
}

}  // namespace

std::string QuotedText(std::string_view s) {
  // A value goes on one line of the check's output: nothing in it may start another.
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ValueText(const toml::Value& v) {
  std::string out = spell(v);
  if (out.size() > kShown) out = out.substr(0, kShown) + "...";
  return out;
}

}  // namespace config
