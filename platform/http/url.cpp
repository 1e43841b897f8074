/*
 * Turns the raw target of a request line into a URL, writes a URL back as text, and cleans paths
 * lexically. ParseRequestURI first rejects control bytes and spaces anywhere in the target. It
 * then splits off the query at the first '?'. What is left is either an origin-form path starting
 * with '/' or a scheme, "//" and an authority followed by a path. Only the path is
 * percent-decoded, by unescapePath. EscapedPath and String go the other way through EscapePath,
 * whose kept bytes come from shouldEscapeInPath, while CleanPath works on plain text alone.
 */
#include "platform/http/url.h"

#include <vector>

namespace platform::http {

namespace {

// Gives the value of one hex digit of either case and -1 for any other byte, so a caller can check
// both digits of an escape with one sign test.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

errors::Error unescapePath(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // An escape needs two bytes after the '%', and a short tail counts as invalid. For "/%4", i is
    // 1 and the size is 3, so 3 < 3 fails, and the error quotes min(3, 2) bytes, "%4".
    const bool complete = i + 2 < s.size();
    int hi = complete ? hexValue(s[i + 1]) : -1;
    int lo = complete ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::size_t n = std::min<std::size_t>(3, s.size() - i);
      return errors::Newf("invalid URL escape \"%s\"", std::string(s.substr(i, n)));
    }
    // For "%2F", hi 2 and lo 15 give 47, which is '/'. From here on, a decoded slash cannot be
    // told apart from a literal one.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return {};
}

// Checks single characters against letters, digits and the listed punctuation, not the shape of
// host or port, so an empty authority passes.
bool validAuthority(std::string_view a) {
  for (char c : a) {
    if (isAlpha(c) || isDigit(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=:@[]%").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The scheme of an absolute-form target, or "" when s does not begin with one.
std::string_view schemeOf(std::string_view s) {
  // Returns empty when the text does not start with a letter, as in "1http:", or when a byte that
  // no scheme may hold comes before the ':', as in "a/b:c".
  if (s.empty() || !isAlpha(s[0])) return {};
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return s.substr(0, i);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// Bytes above 0x7F fall to the default and are escaped. '?' and '#' are escaped too, so that when
// the text is read back they cannot start a query or a fragment.
bool shouldEscapeInPath(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c))) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (!shouldEscapeInPath(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('%');
    // Writes the high and then the low nibble, so ' ' (0x20) becomes "%20". Digits are written in
    // upper case, while hexValue reads both cases.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string URL::EscapedPath() const {
  // "*" is a target of its own, not a path to encode.
  if (Scheme.empty() && Path == "*") return Path;
  return EscapePath(Path);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += "://";
    out += Host;
  }
  std::string p = EscapedPath();
  if (!Scheme.empty() && !p.empty() && p[0] != '/') out.push_back('/');
  out += p;
  // ForceQuery brings back the '?' of a target like "/a?" whose query is empty.
  if (ForceQuery || !RawQuery.empty()) {
    out.push_back('?');
    out += RawQuery;
  }
  return out;
}

errors::Result<URL> ParseRequestURI(std::string_view target) {
  URL u;
  if (auto err = ParseRequestURI(target, u)) return errors::Fail(std::move(err));
  return u;
}

void URL::Clear() {
  Scheme.clear();
  Host.clear();
  Path.clear();
  RawQuery.clear();
  ForceQuery = false;
}

errors::Error ParseRequestURI(std::string_view target, URL& u) {
  // Clears first so that a reused URL keeps nothing from the previous target.
  u.Clear();
  if (target.empty()) return errors::New("empty url");
  // Nothing of the target is ever decoded in the query, so such bytes would travel on verbatim,
  // into a Location header for one.
  for (unsigned char c : target) {
    if (c < 0x20 || c == 0x7f) return errors::New("invalid control character in URL");
    if (c == ' ') return errors::New("invalid space in URL");
  }
  // "*" alone is the asterisk form. It has no leading '/' and would otherwise be refused below.
  if (target == "*") {
    u.Path = "*";
    return {};
  }
  std::string_view rest = target;
  // Only the first '?' ends the path, and later ones stay in RawQuery, so "/a?b?c" gives the query
  // "b?c".
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.RawQuery.assign(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  // Anything not starting with '/' must be absolute-form. "http:/x" fails because the two bytes
  // after the colon are "/x", and "mailto:x" fails because they are "x".
  if (rest.empty() || rest[0] != '/') {
    std::string_view scheme = schemeOf(rest);
    if (scheme.empty() || rest.substr(scheme.size() + 1, 2) != "//") {
      return errors::New("invalid URI for request");
    }
    u.Scheme.assign(scheme);
    rest = rest.substr(scheme.size() + 3);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!validAuthority(authority)) return errors::New("invalid host in URI");
    u.Host.assign(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  // Only the path is decoded here. On a bad escape, u keeps the scheme, host and query already
  // set.
  return unescapePath(rest, u.Path);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  // The bound includes the size so that the segment after the last '/' is read. A trailing '/'
  // then yields an empty segment, which is skipped.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      // A ".." removes the previous segment unless that segment is itself a kept "..". At the root
      // a ".." is dropped, and elsewhere it is kept. For "abc/../../def" the list goes [abc], [],
      // [..], [.., def], giving "../def".
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
      } else if (!rooted) {
        segs.push_back(seg);
      }
    } else {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < segs.size(); ++k) {
    if (k > 0) out.push_back('/');
    out += segs[k];
  }
  // Covers a relative path in which everything cancelled out, as in "./".
  if (out.empty()) out = ".";
  return out;
}

}  // namespace platform::http
