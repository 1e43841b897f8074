/*
 * Validates, repairs and encodes UTF-8 on top of the inline Decode. Valid and AppendValid skip
 * ASCII runs with skipASCII and hand each non-ASCII position to Decode. A zero length marks a
 * single bad byte: Valid fails on it, and AppendValid writes kReplacement and steps one byte.
 */
#include "platform/text/utf8.h"

namespace platform::text {

namespace {

// Index of the first byte at or after i that is not ASCII, or n.
size_t skipASCII(const unsigned char* s, size_t i, size_t n) {
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

}  // namespace

bool Valid(std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  // The loop advances past ASCII again after each decoded sequence, so Decode only ever sees bytes
  // of 0x80 or above.
  for (size_t i = skipASCII(s, 0, n); i < n; i = skipASCII(s, i, n)) {
    char32_t rune;
    size_t len = Decode(s + i, n - i, &rune);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void AppendValid(std::string& out, std::string_view text) {
  auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII are copied at once: the common case.
    size_t j = skipASCII(s, i, n);
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= n) break;
    char32_t rune;
    size_t len = Decode(s + i, n - i, &rune);
    if (len == 0) {
      out.append(kReplacement);
      // Stepping one byte, not a whole sequence length, lets a valid sequence right after a bad
      // lead be read again and kept.
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
}

void AppendRune(std::string& out, char32_t cp) {
  // The thresholds are one past the largest code point of each length: below 0x80 one byte, below
  // 0x800 two, below 0x10000 three, otherwise four.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace platform::text
