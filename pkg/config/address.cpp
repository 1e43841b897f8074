#include "pkg/config/address.h"

#include <string>

namespace config {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool letterOrDigit(char c) { return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Four decimal numbers 0 to 255 with dots between; no leading zeros, which some readers take for
// octal.
bool ipv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    unsigned value = 0;
    while (i < s.size() && digit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    if (++parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

}  // namespace

bool UsableHost(std::string_view ip) {
  if (ip.empty() || ip.size() > 253) return false;
  size_t last = 0;  // where the last label begins
  size_t start = 0;
  while (true) {
    size_t dot = ip.find('.', start);
    std::string_view label = ip.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!letterOrDigit(c) && c != '-') return false;
    }
    last = start;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string_view tail = ip.substr(last);
  bool numeric = true;
  for (char c : tail) numeric = numeric && digit(c);
  return !numeric || ipv4(ip);
}

bool UsablePort(std::uint64_t port) { return port >= 1 && port <= 65535; }

}  // namespace config
