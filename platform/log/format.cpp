// The two renderings of an entry: a JSON line for files and a (coloured) text line for consoles.
#include <fmt/format.h>

#include <cstring>

#include "platform/log/log.h"

namespace platform::log {
namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

void put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// 2006-01-02T15:04:05 followed by the fraction (fracDigits 3 fixed; or up to 3 with trailing
// zeros dropped when trim) and the zone: Z or +hh:mm.
void appendTime(std::string& out, std::int64_t ns, int offset, bool trim) {
  std::int64_t local = ns + static_cast<std::int64_t>(offset) * 1000000000;
  std::int64_t secs = floorDiv(local, 1000000000);
  auto frac = static_cast<unsigned>(local - secs * 1000000000);
  std::int64_t days = floorDiv(secs, 86400);
  auto sod = static_cast<unsigned>(secs - days * 86400);
  int y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  if (y >= 0 && y <= 9999) {
    put2(out, static_cast<unsigned>(y) / 100);
    put2(out, static_cast<unsigned>(y) % 100);
  } else {
    out += fmt::format_int(y).str();
  }
  out.push_back('-');
  put2(out, mo);
  out.push_back('-');
  put2(out, d);
  out.push_back('T');
  put2(out, sod / 3600);
  out.push_back(':');
  put2(out, sod / 60 % 60);
  out.push_back(':');
  put2(out, sod % 60);
  unsigned ms = frac / 1000000;
  if (!trim) {
    out.push_back('.');
    out.push_back(static_cast<char>('0' + ms / 100));
    put2(out, ms % 100);
  } else if (ms != 0) {
    char digits[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                      static_cast<char>('0' + ms % 10)};
    int n = 3;
    while (digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  int abs = offset < 0 ? -offset : offset;
  out.push_back(offset < 0 ? '-' : '+');
  put2(out, static_cast<unsigned>(abs / 3600));
  out.push_back(':');
  put2(out, static_cast<unsigned>(abs / 60 % 60));
}

// Whole milliseconds, then ".nnnnnn" when nanoseconds remain.
void appendDuration(std::string& out, std::int64_t ns) {
  std::uint64_t mag = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (ns < 0) out.push_back('-');
  out += fmt::format_int(mag / 1000000).c_str();
  auto rest = static_cast<unsigned>(mag % 1000000);
  if (rest != 0) {
    out.push_back('.');
    char buf[6];
    for (int i = 5; i >= 0; --i) {
      buf[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    out.append(buf, 6);
  }
}

constexpr char kHex[] = "0123456789abcdef";

// File text escaping. Control bytes other than \n \r \t \b \f are escaped as \u00XX too, so that
// every line stays valid JSON whatever a field holds.
bool needsJSONEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '\'' || c == '<';
}

void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!needsJSONEscape(c)) continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Console quoting: printable text as it is, everything else as a backslash escape.
void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += "\\x";
          out.push_back(kHex[cp >> 4]);
          out.push_back(kHex[cp & 0xf]);
        } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(s.data() + i, n);
        }
    }
    i += n;
  }
  out.push_back('"');
}

void appendCaller(std::string& out, const Entry& e) {
  out.append(e.file);
  out.push_back(':');
  out += fmt::format_int(e.line).c_str();
}

// A field's value as it stands in the JSON line (texts escaped and quoted).
void appendJSONValue(std::string& out, const Field& f) {
  switch (f.kind) {
    case Field::Kind::Error:
    case Field::Kind::Text:
      appendJSONString(out, f.text);
      break;
    case Field::Kind::NullError:
      out += "null";
      break;
    case Field::Kind::Int:
      out += fmt::format_int(f.num).c_str();
      break;
    case Field::Kind::Bool:
      out += f.num ? "true" : "false";
      break;
    case Field::Kind::Duration:
      appendDuration(out, f.num);
      break;
    case Field::Kind::Time:
      out.push_back('"');
      appendTime(out, f.num, f.offset, true);
      out.push_back('"');
      break;
  }
}

}  // namespace

void FormatJSON(const Entry& e, std::string& out) {
  out += "{\"time\":\"";
  appendTime(out, e.timeNs, e.utcOffset, false);
  out += "\",\"level\":";
  appendJSONString(out, LevelWord(e.level));
  if (!e.file.empty()) {
    out += ",\"caller\":\"";
    appendCaller(out, e);
    out.push_back('"');
  }
  out += ",\"task\":";
  out += fmt::format_int(e.task).c_str();
  for (const auto& f : e.fields) {
    out.push_back(',');
    appendJSONString(out, f.key);
    out.push_back(':');
    appendJSONValue(out, f);
  }
  if (!e.message.empty()) {
    out += ",\"message\":";
    appendJSONString(out, e.message);
  }
  out += "}\n";
}

void FormatConsole(const Entry& e, bool colour, std::string& out) {
  auto paint = [&](const char* seq) {
    if (colour) out += seq;
  };
  paint("\x1b[90m");
  appendTime(out, e.timeNs, e.utcOffset, false);
  paint("\x1b[0m");
  out.push_back(' ');
  const char* levelColour = "\x1b[90m";
  switch (e.level) {
    case Level::Trace:
      levelColour = "\x1b[35m";
      break;
    case Level::Debug:
      levelColour = "\x1b[33m";
      break;
    case Level::Info:
      levelColour = "\x1b[32m";
      break;
    case Level::Warn:
    case Level::Error:
    case Level::Fatal:
    case Level::Panic:
      levelColour = "\x1b[31m";
      break;
    default:
      break;
  }
  paint(levelColour);
  out.append(LevelLabel(e.level));
  paint("\x1b[0m");
  out.push_back(' ');
  out += fmt::format_int(e.task).c_str();
  out.push_back(' ');
  if (!e.file.empty()) {
    appendCaller(out, e);
    out.push_back(' ');
  }
  paint("\x1b[36m");
  out.push_back('>');
  paint("\x1b[0m");
  for (const auto& f : e.fields) {
    out.push_back(' ');
    bool isError = f.key == "error";
    paint(isError ? "\x1b[31m" : "\x1b[36m");
    out.append(f.key);
    out.push_back('=');
    if (!isError) paint("\x1b[90m");
    switch (f.kind) {
      case Field::Kind::Error:
      case Field::Kind::Text:
        appendQuoted(out, f.text);
        break;
      default:
        appendJSONValue(out, f);
    }
    paint("\x1b[0m");
  }
  paint("\x1b[0m");
  out.push_back(' ');
  out.append(e.message);
  out.push_back('\n');
}

}  // namespace platform::log
