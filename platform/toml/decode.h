// Decoding of configuration values into records, converting loosely as settings files need:
// a text fills a number or a boolean field, a number or a boolean fills a text field, a text is
// split at commas for a list, and a single value becomes a list of one.
//
// A record lists its fields in a Describe function found by argument-dependent lookup:
//
//   void Describe(toml::Fields& f, PathSettings& p) { f("config", p.Config); f("log", p.Log); }
//
// A field takes the key equal to its name ignoring case. Keys the record does not list are ignored,
// fields whose key is absent keep their value.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/toml/tree.h"

namespace platform::toml {

class Fields;

errors::Error DecodeValue(const Value& v, std::string_view key, std::string& out);
errors::Error DecodeValue(const Value& v, std::string_view key, bool& out);
errors::Error DecodeValue(const Value& v, std::string_view key, double& out);

namespace detail {
// Loose conversion to an integer within [min, max].
errors::Error DecodeInteger(const Value& v, std::string_view key, std::int64_t min,
                            std::uint64_t max, std::int64_t& sout, std::uint64_t& uout);
std::vector<Value> AsList(const Value& v, std::string_view key, errors::Error& err);
errors::Error ExpectTable(const Value& v, std::string_view key);
}  // namespace detail

template <typename T>
requires std::integral<T> &&(!std::same_as<T, bool>)errors::Error
    DecodeValue(const Value& v, std::string_view key, T& out) {
  std::int64_t s = 0;
  std::uint64_t u = 0;
  auto min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (auto err = detail::DecodeInteger(v, key, min, max, s, u)) return err;
  out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
  return {};
}

template <typename T>
errors::Error DecodeValue(const Value& v, std::string_view key, std::vector<T>& out) {
  errors::Error err;
  std::vector<Value> items = detail::AsList(v, key, err);
  if (err) return err;
  std::vector<T> result(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    std::string elemKey = std::string(key) + "[" + std::to_string(i) + "]";
    if (auto e = DecodeValue(items[i], elemKey, result[i])) return e;
  }
  out = std::move(result);
  return {};
}

// Visits the fields of a record against one table.
class Fields {
 public:
  Fields(const Table& table, std::string_view key) : table_(table), key_(key) {}

  template <typename T>
  Fields& operator()(std::string_view name, T& field) {
    if (err_) return *this;
    std::string k = LowerKey(name);
    auto it = table_.find(k);
    if (it == table_.end()) return *this;
    std::string full = key_.empty() ? k : key_ + "." + k;
    err_ = DecodeValue(it->second, full, field);
    return *this;
  }

  const errors::Error& Err() const { return err_; }

 private:
  const Table& table_;
  std::string key_;
  errors::Error err_;
};

template <typename T>
concept Record = requires(Fields& f, T& r) {
  Describe(f, r);
};

template <Record T>
errors::Error DecodeValue(const Value& v, std::string_view key, T& out) {
  if (auto err = detail::ExpectTable(v, key)) return err;
  // Decode into a copy so that a failure leaves the record as it was.
  T copy = out;
  Fields f(v.table, key);
  Describe(f, copy);
  if (f.Err()) return f.Err();
  out = std::move(copy);
  return {};
}

}  // namespace platform::toml
