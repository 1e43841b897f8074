#include "platform/text/escape.h"

#include <array>

#include "platform/text/utf8.h"

namespace platform::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The ASCII bytes one JSON flavour escapes, and whether it escapes the line separators.
struct JSONRules {
  std::array<bool, 128> escape;
  bool separators;
};

constexpr JSONRules jsonRules(std::string_view extra, bool separators) {
  JSONRules r{};
  for (int c = 0; c < 0x20; ++c) r.escape[c] = true;
  r.escape['"'] = r.escape['\\'] = true;
  for (char c : extra) r.escape[static_cast<unsigned char>(c)] = true;
  r.separators = separators;
  return r;
}

constexpr JSONRules kPeerRules = jsonRules("<>&", true);
constexpr JSONRules kLogRules = jsonRules("'<", false);

void appendU4(std::string& out, char32_t c) {
  char buf[6] = {
      '\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
  out.append(buf, sizeof buf);
}

void appendX2(std::string& out, unsigned char c) {
  char buf[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
  out.append(buf, sizeof buf);
}

// The letter of the backslash escape of c in C and its descendants, or 0.
constexpr char escapeLetter(unsigned char c) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    default:
      return 0;
  }
}

// Each flavour names its own set of escapes (all name at least the basic ones); the rest go by
// number.
constexpr std::string_view kBasicNames = "\"\\nrt";
constexpr std::string_view kTOMLNames = "\"\\btnfr";
constexpr std::string_view kQuoteNames = "\"\\nrtabfv";

// Appends the named escape of c when names holds its letter.
bool appendNamed(std::string& out, unsigned char c, std::string_view names) {
  char letter = escapeLetter(c);
  if (letter == 0 || names.find(letter) == std::string_view::npos) return false;
  char buf[2] = {'\\', letter};
  out.append(buf, 2);
  return true;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Runs that need no escape (ASCII or valid UTF-8) are copied at once.
void appendJSON(std::string& out, std::string_view s, const JSONRules& r) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t start = 0, i = 0;
  out.push_back('"');
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      if (!r.escape[c]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      if (!appendNamed(out, c, kBasicNames)) appendU4(out, c);
      start = ++i;
      continue;
    }
    char32_t rune;
    size_t len = Decode(p + i, n - i, &rune);
    if (len != 0 && !(r.separators && (rune == 0x2028 || rune == 0x2029))) {
      i += len;
      continue;
    }
    out.append(s.data() + start, i - start);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      appendU4(out, rune);
      i += len;
    }
    start = i;
  }
  out.append(s.data() + start, n - start);
  out.push_back('"');
}

// Printable ASCII that stands for itself in quoted text.
bool plainASCII(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) { appendJSON(out, s, kPeerRules); }

void AppendJSONLogString(std::string& out, std::string_view s) { appendJSON(out, s, kLogRules); }

void AppendTOMLBasicString(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (appendNamed(out, c, kTOMLNames)) continue;
    if (isControl(c)) {
      // TOML readers take either case; upper case is what the file has always held.
      constexpr char kUpper[] = "0123456789ABCDEF";
      char buf[6] = {'\\', 'u', '0', '0', kUpper[c >> 4], kUpper[c & 0xF]};
      out.append(buf, sizeof buf);
    } else {
      out += ch;
    }
  }
  out += '"';
}

void AppendQuoted(std::string& out, std::string_view s, QuoteStyle style) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  out.push_back('"');
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i < n && plainASCII(p[i])) ++i;
    out.append(s.data() + start, i - start);
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      if (!appendNamed(out, c, style.namedControls ? kQuoteNames : kBasicNames)) appendX2(out, c);
      continue;
    }
    char32_t rune = 0;
    size_t len = style.binary ? 0 : Decode(p + i, n - i, &rune);
    if (len == 0) {
      appendX2(out, c);
      ++i;
      continue;
    }
    // C1 controls and the line separators change the layout of what shows the text.
    bool hidden = rune < 0xA0 || rune == 0x2028 || rune == 0x2029 ||
                  (style.formatChars && (rune == 0xAD || rune == 0xFEFF));
    if (hidden) {
      appendU4(out, rune);
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace platform::text
