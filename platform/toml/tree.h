// A TOML document held in memory: tables of values keyed by lower-cased names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::toml {

struct Value;
using Table = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;

struct Value {
  enum class Kind : std::uint8_t { Text, Int, Float, Bool, DateTime, Array, Table };

  Kind kind = Kind::Table;
  std::string text;  // Text; DateTime in its TOML spelling
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  toml::Array array;
  toml::Table table;

  static Value OfText(std::string s) {
    Value v;
    v.kind = Kind::Text;
    v.text = std::move(s);
    return v;
  }
  static Value OfInt(std::int64_t n) {
    Value v;
    v.kind = Kind::Int;
    v.i = n;
    return v;
  }
  static Value OfFloat(double d) {
    Value v;
    v.kind = Kind::Float;
    v.f = d;
    return v;
  }
  static Value OfBool(bool x) {
    Value v;
    v.kind = Kind::Bool;
    v.b = x;
    return v;
  }
  static Value OfArray(toml::Array a) {
    Value v;
    v.kind = Kind::Array;
    v.array = std::move(a);
    return v;
  }
  static Value OfTable(toml::Table t) {
    Value v;
    v.table = std::move(t);
    return v;
  }

  bool IsTable() const { return kind == Kind::Table; }
  friend bool operator==(const Value&, const Value&) = default;
};

// "text", "integer", "float", "boolean", "date-time", "list" or "table", for messages.
std::string_view KindName(Value::Kind kind);

// Lower-cases a key as the loader stores it (Unicode simple case mapping).
std::string LowerKey(std::string_view key);

}  // namespace platform::toml
