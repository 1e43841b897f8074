/*
 * Produces compact JSON text. Writer appends each token to out_ after calling Separate, which
 * emits a comma unless the value follows a key or is the first in its container; first_ holds one
 * flag per open container and afterKey_ marks that a key was just written. Floating values are
 * formatted from the shortest round-trip digits of std::to_chars.
 */
#include "platform/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/text/escape.h"

namespace platform::json {

namespace {

// Formats like Go's encoding/json so that peers see the numbers they always saw.
template <typename T>
errors::Error appendFloating(std::string& out, T v) {
  if (!std::isfinite(v)) {
    return errors::Newf("json: unsupported value: %s",
                        std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
  }
  // Shortest digits that read back as the same T, as d.ddde[+-]x.
  char buf[64];
  // Shortest scientific form, such as 1.23e-04 or 1e+21; the exponent has at least two digits.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  T abs = std::fabs(v);
  if (abs != 0 && (abs < T(1e-6) || abs >= T(1e21))) {
    size_t n = sci.size();
    // For 1e-07, n is 5 and sci[1..3] are e, - and 0, so 1e- plus 7 is written; three-digit
    // exponents such as e-300 do not match and stay.
    if (n >= 4 && sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      // e-07 -> e-7
      out.append(sci.substr(0, n - 2));
      out += sci[n - 1];
    } else {
      out.append(sci);
    }
    return {};
  }
  // Plain decimal from the same digits: zeros fill in, never digits beyond the shortest ones.
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // Worked: 0.000123 is 1.23e-04, exp -4, giving 0. plus three zeros plus 123; 1e20 gives 1 plus
  // twenty zeros; -123.456 is 1.23456e+02, split after three digits.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, exp + 1);
    out += '.';
    out.append(digits, exp + 1);
  }
  return {};
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { text::AppendJSONString(out, s); }

errors::Error AppendDouble(std::string& out, double v) { return appendFloating(out, v); }
errors::Error AppendFloat(std::string& out, float v) { return appendFloating(out, v); }

void Writer::Separate() {
  // A value right after its key takes no comma; a top-level value has no container.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = false;
  } else {
    out_ += ',';
  }
}

void Writer::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
}

void Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void Writer::Key(std::string_view key) {
  Separate();
  AppendString(out_, key);
  out_ += ':';
  afterKey_ = true;
}

void Writer::Null() {
  Separate();
  out_ += "null";
}

void Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::Uint(uint64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::String(std::string_view v) {
  Separate();
  AppendString(out_, v);
}

errors::Error Writer::Double(double v) {
  // A non-finite value returns the error before Separate, so no comma is written and the
  // container's first flag is unchanged.
  if (!std::isfinite(v)) return AppendDouble(out_, v);
  Separate();
  return AppendDouble(out_, v);
}

errors::Error Writer::Float(float v) {
  if (!std::isfinite(v)) return AppendFloat(out_, v);
  Separate();
  return AppendFloat(out_, v);
}

void Writer::Raw(std::string_view json) {
  Separate();
  out_.append(json);
}

}  // namespace platform::json
