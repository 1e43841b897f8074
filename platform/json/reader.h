// Decoding of parsed JSON values into typed targets, with the error values that callers turn into
// answers: KindError (a value of the wrong JSON kind, with the field's path and offset) and
// UnknownFieldError (a key that names no field, when unknown keys are refused).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/decoder.h"

namespace platform::json {

// A value of the wrong kind for its target, or a number the target cannot hold.
class KindError : public errors::ErrorBase {
 public:
  KindError(std::string found, std::string type, std::string field, size_t offset)
      : found_(std::move(found)),
        type_(std::move(type)),
        field_(std::move(field)),
        offset_(offset) {}
  std::string Text() const override;
  // What was found: "string", "number -1", "array"...
  const std::string& Found() const { return found_; }
  // The target's type: "uint32", "bool", a record's full name...
  const std::string& Type() const { return type_; }
  // Dotted path of field names from the top record ("user.date_start"), empty for the top value.
  const std::string& Field() const { return field_; }
  size_t Offset() const { return offset_; }

 private:
  std::string found_, type_, field_;
  size_t offset_;
};

// Text: json: unknown field "key".
class UnknownFieldError : public errors::ErrorBase {
 public:
  explicit UnknownFieldError(std::string key) : key_(std::move(key)) {}
  std::string Text() const override;
  const std::string& Key() const { return key_; }

 private:
  std::string key_;
};

// s in double quotes with Go's %q escapes, for error texts.
std::string Quote(std::string_view s);

// Keeps the options and the path of the field being read during one decoding.
class Reader {
 public:
  explicit Reader(Options opts = {}) : opts_(opts) {}
  const Options& options() const { return opts_; }

  // While alive, names the field being read (for KindError::Field).
  class Scope {
   public:
    explicit Scope(Reader& r, std::string_view field) : r_(r) { r_.path_.push_back(field); }
    ~Scope() { r_.path_.pop_back(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Reader& r_;
  };
  std::string Path() const;

  // A KindError for v at the current path.
  errors::Error Mismatch(Value v, std::string_view type) const;
  errors::Error Mismatch(std::string found, std::string_view type, size_t offset) const;
  // For a key that names no field: an UnknownFieldError when unknown keys are refused, else
  // nothing (the key is skipped).
  errors::Error Unknown(std::string_view key) const;

  // The index of the name that key matches: an exact match first, otherwise one that differs only
  // in ASCII letter case (the first such name in order).
  static std::optional<size_t> Match(std::span<const std::string_view> names, std::string_view key);

  // Scalars. null leaves the target as it is; a wrong kind or a number out of range is a KindError.
  errors::Error String(Value v, std::string& out) const;
  errors::Error Bool(Value v, bool& out) const;
  errors::Error Int(Value v, int32_t& out) const;
  errors::Error Int(Value v, int64_t& out) const;
  errors::Error Uint(Value v, uint32_t& out) const;
  errors::Error Uint(Value v, uint64_t& out) const;
  errors::Error Float(Value v, float& out) const;
  errors::Error Float(Value v, double& out) const;
  // Standard Base64 with padding (line ends are ignored). null empties the target.
  errors::Error Bytes(Value v, std::string& out) const;

  // Reads an object into a record of the caller's own: for each key that matches one of names,
  // fn(index, value) runs with the field's name on the path, in document order. null leaves the
  // record as it is; another kind is a KindError naming type. The first error ends the read.
  template <typename Fn>
  errors::Error Object(Value v, std::string_view type, std::span<const std::string_view> names,
                       Fn&& fn) {
    if (v.IsNull()) return {};
    if (!v.IsObject()) return Mismatch(v, type);
    for (auto [key, value] : v.Members()) {
      auto i = Match(names, key);
      if (!i) {
        if (auto err = Unknown(key)) return err;
        continue;
      }
      Scope scope(*this, names[*i]);
      if (errors::Error err = fn(*i, value)) return err;
    }
    return {};
  }

 private:
  Options opts_;
  std::vector<std::string_view> path_;
};

}  // namespace platform::json
