#include "platform/toml/decode.h"

#include <charconv>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace platform::toml {

namespace {

errors::Error mismatch(std::string_view key, std::string_view want, const Value& v) {
  return errors::New(fmt::format("'{}' expected {}, got {}", key, want, KindName(v.kind)));
}

// The shortest text that reads back as d, without an exponent.
std::string floatText(double d) {
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, res.ptr);
}

// Integer text: an optional sign, then decimal digits or a 0x, 0o or 0b prefix with its digits;
// underscores between digits as TOML allows.
bool parseInteger(std::string_view s, bool& negative, std::uint64_t& mag) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' &&
      (s[1] == 'x' || s[1] == 'X' || s[1] == 'o' || s[1] == 'O' || s[1] == 'b' || s[1] == 'B')) {
    base = (s[1] == 'x' || s[1] == 'X') ? 16 : (s[1] == 'o' || s[1] == 'O') ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return false;
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (s[i + 1] == '_') return false;
      continue;
    }
    digits.push_back(s[i]);
  }
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  return res.ec == std::errc() && res.ptr == digits.data() + digits.size();
}

}  // namespace

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Text:
      return "text";
    case Value::Kind::Int:
      return "integer";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::Bool:
      return "boolean";
    case Value::Kind::DateTime:
      return "date-time";
    case Value::Kind::Array:
      return "list";
    case Value::Kind::Table:
      return "table";
  }
  return "value";
}

errors::Error DecodeValue(const Value& v, std::string_view key, std::string& out) {
  switch (v.kind) {
    case Value::Kind::Text:
    case Value::Kind::DateTime:
      out = v.text;
      return {};
    case Value::Kind::Int:
      out = std::to_string(v.i);
      return {};
    case Value::Kind::Float:
      out = floatText(v.f);
      return {};
    case Value::Kind::Bool:
      out = v.b ? "1" : "0";
      return {};
    default:
      return mismatch(key, "a text", v);
  }
}

errors::Error DecodeValue(const Value& v, std::string_view key, bool& out) {
  switch (v.kind) {
    case Value::Kind::Bool:
      out = v.b;
      return {};
    case Value::Kind::Int:
      out = v.i != 0;
      return {};
    case Value::Kind::Float:
      out = v.f != 0;
      return {};
    case Value::Kind::Text: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
      for (auto w : kTrue) {
        if (v.text == w) return out = true, errors::Error();
      }
      for (auto w : kFalse) {
        if (v.text == w) return out = false, errors::Error();
      }
      return errors::New(fmt::format("cannot parse '{}' as a boolean: \"{}\"", key, v.text));
    }
    default:
      return mismatch(key, "a boolean", v);
  }
}

errors::Error DecodeValue(const Value& v, std::string_view key, double& out) {
  switch (v.kind) {
    case Value::Kind::Float:
      out = v.f;
      return {};
    case Value::Kind::Int:
      out = static_cast<double>(v.i);
      return {};
    case Value::Kind::Bool:
      out = v.b ? 1 : 0;
      return {};
    case Value::Kind::Text: {
      if (v.text.empty()) return out = 0, errors::Error();
      double d = 0;
      auto res = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
      if (res.ec != std::errc() || res.ptr != v.text.data() + v.text.size()) {
        return errors::New(fmt::format("cannot parse '{}' as a number: \"{}\"", key, v.text));
      }
      out = d;
      return {};
    }
    default:
      return mismatch(key, "a number", v);
  }
}

namespace detail {

errors::Error DecodeInteger(const Value& v, std::string_view key, std::int64_t min,
                            std::uint64_t max, std::int64_t& sout, std::uint64_t& uout) {
  // The value as a sign and a magnitude, so that every 64-bit target can be checked.
  bool negative = false;
  std::uint64_t mag = 0;
  std::string shown;
  switch (v.kind) {
    case Value::Kind::Int:
      negative = v.i < 0;
      mag = negative ? 0 - static_cast<std::uint64_t>(v.i) : static_cast<std::uint64_t>(v.i);
      shown = std::to_string(v.i);
      break;
    case Value::Kind::Bool:
      mag = v.b ? 1 : 0;
      shown = v.b ? "true" : "false";
      break;
    case Value::Kind::Float: {
      double t = std::trunc(v.f);
      shown = floatText(v.f);
      // 2^64 and beyond fit no target; NaN fails both comparisons.
      if (!(std::fabs(t) < 18446744073709551616.0)) {
        return errors::New(fmt::format("'{}' value {} is out of range", key, shown));
      }
      negative = t < 0;
      mag = static_cast<std::uint64_t>(std::fabs(t));
      break;
    }
    case Value::Kind::Text:
      shown = v.text;
      if (v.text.empty()) break;  // an empty text is zero
      if (!parseInteger(v.text, negative, mag)) {
        return errors::New(fmt::format("cannot parse '{}' as an integer: \"{}\"", key, v.text));
      }
      break;
    default:
      return mismatch(key, "an integer", v);
  }
  if (mag == 0) negative = false;
  // A negative number never wraps into an unsigned field, and a large one is never cut short.
  bool fits =
      negative ? (min < 0 && mag <= static_cast<std::uint64_t>(-(min + 1)) + 1) : mag <= max;
  if (!fits) return errors::New(fmt::format("'{}' value {} is out of range", key, shown));
  if (negative) {
    sout =
        mag == static_cast<std::uint64_t>(-(min + 1)) + 1 ? min : -static_cast<std::int64_t>(mag);
    uout = 0;
  } else {
    sout = static_cast<std::int64_t>(mag);
    uout = mag;
  }
  return {};
}

std::vector<Value> AsList(const Value& v, std::string_view key, errors::Error& err) {
  switch (v.kind) {
    case Value::Kind::Array:
      return v.array;
    case Value::Kind::Text: {
      std::vector<Value> parts;
      if (v.text.empty()) return parts;
      size_t start = 0;
      while (true) {
        size_t comma = v.text.find(',', start);
        parts.push_back(Value::OfText(v.text.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return parts;
    }
    case Value::Kind::Table:
      if (v.table.empty()) return {};
      err = mismatch(key, "a list", v);
      return {};
    default:
      return {v};
  }
}

errors::Error ExpectTable(const Value& v, std::string_view key) {
  if (v.kind == Value::Kind::Table) return {};
  // An empty list stands for an empty table, as in other loose decoders.
  if (v.kind == Value::Kind::Array && v.array.empty()) return {};
  return mismatch(key, "a table", v);
}

}  // namespace detail
}  // namespace platform::toml
