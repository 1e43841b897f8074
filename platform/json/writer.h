// Compact JSON text: no blanks between tokens, strings escaped so that the text is safe to embed in
// HTML and JavaScript (<, >, &, U+2028 and U+2029 as \u escapes) and always valid UTF-8 (each byte
// that is not valid UTF-8 becomes U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::json {

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);

// The shortest text that reads back as the same value, plain decimal unless the magnitude is below
// 1e-6 or from 1e21 on (then 1e-07 is written 1e-7). Non-finite values have no JSON form: error.
errors::Error AppendDouble(std::string& out, double v);
errors::Error AppendFloat(std::string& out, float v);

// Builds one JSON text. Commas and colons are placed by the writer: call Key before each member
// value of an object, nothing between array elements.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void String(std::string_view v);
  // Fail, writing nothing, for NaN and infinities.
  errors::Error Double(double v);
  errors::Error Float(float v);
  // A value that is already JSON text.
  void Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written into it yet
  bool afterKey_ = false;
};

}  // namespace platform::json
