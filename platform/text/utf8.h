// UTF-8 decoding and validation shared by every writer and reader of outside text. Each byte that
// does not start a valid sequence counts on its own, so that replacements come one per byte
// whichever side makes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length (1 to 4) of the valid sequence at s[0], or 0 when s[0] does not start one. Rejects
// overlong forms, surrogates and code points above U+10FFFF. *rune receives the code point.
// Inline: the escaping loops call it for every byte above 0x7F.
inline size_t Decode(const unsigned char* s, size_t n, char32_t* rune) {
  unsigned char c = s[0];
  if (c < 0x80) {
    *rune = c;
    return 1;
  }
  size_t len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  cp = (cp << 6) | (s[1] & 0x3F);
  for (size_t i = 2; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  *rune = cp;
  return len;
}

// The same, for the sequence at text[i] (i < text.size()).
inline size_t Decode(std::string_view text, size_t i, char32_t* rune) {
  return Decode(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i, rune);
}

// Whether the whole text is valid UTF-8.
bool Valid(std::string_view text);

// Appends text to out with every invalid byte replaced by U+FFFD.
void AppendValid(std::string& out, std::string_view text);

// Appends the UTF-8 form of a code point (below U+110000).
void AppendRune(std::string& out, char32_t cp);

}  // namespace platform::text
