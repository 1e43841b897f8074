#include "platform/toml/emit.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "platform/text/escape.h"
#include "platform/text/utf8.h"

namespace platform::toml {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isBare(std::string_view key) {
  if (key.empty()) return false;
  for (char ch : key) {
    auto c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

class Emitter {
 public:
  errors::Error err;

  // Literal quotes when the text allows them; otherwise a basic string with escapes.
  void text(std::string& out, std::string_view s) {
    if (!text::Valid(s)) {
      fail(s);
      return;
    }
    bool literal = true;
    for (char ch : s) {
      if (ch == '\'' || isControl(static_cast<unsigned char>(ch))) {
        literal = false;
        break;
      }
    }
    if (literal) {
      out += '\'';
      out += s;
      out += '\'';
      return;
    }
    text::AppendTOMLBasicString(out, s);
  }

  void key(std::string& out, std::string_view k) {
    if (isBare(k)) {
      out += k;
    } else {
      text(out, k);
    }
  }

  void value(std::string& out, const Value& v) {
    switch (v.kind) {
      case Value::Kind::Text:
        text(out, v.text);
        break;
      case Value::Kind::Int:
        out += fmt::format("{}", v.i);
        break;
      case Value::Kind::Float:
        out += floatText(v.f);
        break;
      case Value::Kind::Bool:
        out += v.b ? "true" : "false";
        break;
      case Value::Kind::DateTime:
        out += v.text;
        break;
      case Value::Kind::Array: {
        out += '[';
        for (size_t i = 0; i < v.array.size(); ++i) {
          if (i > 0) out += ", ";
          value(out, v.array[i]);
        }
        out += ']';
        break;
      }
      case Value::Kind::Table: {
        // Only reached inside a list: a header cannot name a list element.
        out += '{';
        bool first = true;
        for (const auto& [k, sub] : v.table) {
          if (!first) out += ", ";
          first = false;
          key(out, k);
          out += " = ";
          value(out, sub);
        }
        out += '}';
        break;
      }
    }
  }

  // The plain keys of table, then each non-empty sub-table under its own header.
  void table(std::string& out, const Table& t, const std::string& path) {
    for (const auto& [k, v] : t) {
      if (v.IsTable()) continue;
      key(out, k);
      out += " = ";
      value(out, v);
      out += '\n';
    }
    for (const auto& [k, v] : t) {
      if (!v.IsTable() || v.table.empty()) continue;
      std::string sub = path;
      if (!sub.empty()) sub += '.';
      key(sub, k);
      out += '[';
      out += sub;
      out += "]\n";
      table(out, v.table, sub);
      out += '\n';
    }
  }

 private:
  void fail(std::string_view s) {
    if (!err) err = errors::New(fmt::format("toml: text is not valid UTF-8: {:?}", s));
  }

  static std::string floatText(double d) {
    std::string s = fmt::format("{}", d);
    // A float needs a fraction or an exponent, or it reads back as an integer.
    if (s.find_first_of(".ein") == std::string::npos) s += ".0";
    return s;
  }
};

}  // namespace

errors::Result<std::string> Emit(const Table& tree) {
  Emitter e;
  std::string out;
  e.table(out, tree, {});
  if (e.err) return errors::Fail(e.err);
  return out;
}

}  // namespace platform::toml
