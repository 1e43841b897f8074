/*
 * Implements Reader's scalar decoding and its error texts. Each scalar method leaves its target
 * untouched on null (Bytes clears it instead), checks the JSON kind, then parses the literal text.
 * Any failure becomes a KindError through Mismatch, which records what was found, the target type,
 * the dotted path pushed by Reader::Scope, and the value's offset. Match resolves object keys to
 * field indexes, and Unknown decides whether an unmatched key is skipped or refused.
 */
#include "platform/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/json/base64.h"
#include "platform/text/escape.h"

namespace platform::json {

std::string KindError::Text() const {
  // An empty path means the top-level value, which has no field name to quote.
  if (field_.empty()) {
    return fmt::format("json: cannot unmarshal {} into value of type {}", found_, type_);
  }
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", found_, Quote(field_),
                     type_);
}

std::string UnknownFieldError::Text() const { return "json: unknown field " + Quote(key_); }

std::string Quote(std::string_view s) {
  std::string out;
  // Invisible code points are escaped too: an error text must show exactly what was received.
  text::AppendQuoted(out, s, {.formatChars = true});
  return out;
}

namespace {

// Numbers keep their literal text so the error shows exactly what was sent, as in "number 1e3";
// other kinds give only their kind name.
std::string describe(Value v) {
  if (v.IsNumber()) return "number " + std::string(v.Text());
  return std::string(KindName(v.kind()));
}

// Folds only ASCII letters, so non-ASCII bytes must match exactly.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A JSON integer literal (no fraction, no exponent) that fits T.
template <typename T>
bool parseInt(std::string_view lit, T& out) {
  T v{};
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // from_chars stops at '.', 'e' or a sign it cannot take, so a leftover tail or a range error
  // rejects the literal: "1e3" and "1.5" fail for integers, and "-1" fails for unsigned types.
  if (res.ec != std::errc() || res.ptr != lit.data() + lit.size()) return false;
  out = v;
  return true;
}

// Rough power of ten of a JSON number literal, only to tell overflow from underflow.
long long magnitude(std::string_view lit) {
  // Counts integer digits from the first nonzero one, otherwise the leading zeros of the fraction,
  // then adds the exponent: "1e39" gives 0+39 = 39, "0.001" gives -(2+1) = -3, and "1e-400" gives
  // -400.
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  long long intDigits = 0, leadingFracZeros = 0;
  bool seenNonZero = false;
  for (; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
    if (lit[i] != '0') seenNonZero = true;
    if (seenNonZero) ++intDigits;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && lit[i] >= '0' && lit[i] <= '9'; ++i) {
      if (!seenNonZero && intDigits == 0) {
        if (lit[i] == '0') {
          ++leadingFracZeros;
        } else {
          seenNonZero = true;
        }
      }
    }
  }
  long long exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    for (; i < lit.size(); ++i) {
      // The cap keeps a very long exponent from overflowing while keeping the result's sign.
      if (exp < 1'000'000'000) exp = exp * 10 + (lit[i] - '0');
    }
    if (neg) exp = -exp;
  }
  return (intDigits > 0 ? intDigits - 1 : -(leadingFracZeros + 1)) + exp;
}

template <typename T>
bool parseFloat(std::string_view lit, T& out) {
  T v{};
  auto res = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (res.ptr != lit.data() + lit.size()) return false;
  // from_chars leaves v unchanged on a range error, so the literal's magnitude decides: above zero
  // is overflow, anything else is underflow.
  if (res.ec == std::errc::result_out_of_range) {
    // Too small to hold reads as zero, too large is an error.
    if (magnitude(lit) > 0) return false;
    // Underflow keeps the literal's sign, so "-1e-400" reads as -0.
    out = lit.starts_with('-') ? -T(0) : T(0);
    return true;
  }
  // Any other parse error or a non-finite result is refused.
  if (res.ec != std::errc() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

template <typename T>
errors::Error readInt(const Reader& r, Value v, T& out, std::string_view type) {
  // null leaves out as it was.
  if (v.IsNull()) return {};
  if (!v.IsNumber() || !parseInt(v.Text(), out)) return r.Mismatch(v, type);
  return {};
}

template <typename T>
errors::Error readFloat(const Reader& r, Value v, T& out, std::string_view type) {
  if (v.IsNull()) return {};
  if (!v.IsNumber() || !parseFloat(v.Text(), out)) return r.Mismatch(v, type);
  return {};
}

}  // namespace

std::string Reader::Path() const {
  std::string out;
  for (auto p : path_) {
    if (!out.empty()) out += '.';
    out.append(p);
  }
  return out;
}

errors::Error Reader::Mismatch(Value v, std::string_view type) const {
  return Mismatch(describe(v), type, v.Offset());
}

errors::Error Reader::Mismatch(std::string found, std::string_view type, size_t offset) const {
  return errors::Make<KindError>(std::move(found), std::string(type), Path(), offset);
}

errors::Error Reader::Unknown(std::string_view key) const {
  // An empty error when unknown keys are allowed, which callers take as "skip this key".
  if (!opts_.disallowUnknownFields) return {};
  return errors::Make<UnknownFieldError>(std::string(key));
}

// Two passes, so an exact name wins over an earlier name that only matches ignoring case.
std::optional<size_t> Reader::Match(std::span<const std::string_view> names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (equalFoldASCII(names[i], key)) return i;
  }
  return std::nullopt;
}

errors::Error Reader::String(Value v, std::string& out) const {
  if (v.IsNull()) return {};
  if (!v.IsString()) return Mismatch(v, "string");
  out.assign(v.Text());
  return {};
}

errors::Error Reader::Bool(Value v, bool& out) const {
  if (v.IsNull()) return {};
  if (!v.IsBool()) return Mismatch(v, "bool");
  out = v.Bool();
  return {};
}

errors::Error Reader::Int(Value v, int32_t& out) const { return readInt(*this, v, out, "int32"); }
errors::Error Reader::Int(Value v, int64_t& out) const { return readInt(*this, v, out, "int64"); }
errors::Error Reader::Uint(Value v, uint32_t& out) const {
  return readInt(*this, v, out, "uint32");
}
errors::Error Reader::Uint(Value v, uint64_t& out) const {
  return readInt(*this, v, out, "uint64");
}
errors::Error Reader::Float(Value v, float& out) const {
  return readFloat(*this, v, out, "float32");
}
errors::Error Reader::Float(Value v, double& out) const {
  return readFloat(*this, v, out, "float64");
}

// Unlike the other scalars, null clears bytes.
errors::Error Reader::Bytes(Value v, std::string& out) const {
  if (v.IsNull()) {
    out.clear();
    return {};
  }
  if (!v.IsString()) return Mismatch(v, "bytes");
  auto data = Base64Decode(v.Text());
  // A string that does not decode is reported by its kind with a note, not by its contents.
  if (!data) return Mismatch("string (not Base64)", "bytes", v.Offset());
  out = std::move(*data);
  return {};
}

}  // namespace platform::json
