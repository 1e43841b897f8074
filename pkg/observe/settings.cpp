#include "pkg/observe/settings.h"

#include <algorithm>
#include <cctype>

namespace observe {

namespace errors = platform::errors;

void Describe(platform::toml::Fields& f, Settings& s) { f("listen", s.Listen); }

errors::Error CheckListen(std::string_view v) {
  if (v.empty()) return {};
  const auto colon = v.rfind(':');
  if (colon == std::string_view::npos) return errors::New("missing port");
  const std::string_view host = v.substr(0, colon), port = v.substr(colon + 1);
  const bool digits =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
  if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
    return errors::Newf("port %s is not a number from 1 to 65535", std::string(port));
  }
  if (host.starts_with('[')) {
    const bool ipv6 = host.size() > 2 && host.back() == ']' &&
                      std::all_of(host.begin() + 1, host.end() - 1, [](unsigned char c) {
                        return std::isxdigit(c) || c == ':' || c == '.';
                      });
    if (!ipv6) return errors::Newf("host %s is not an IPv6 address", std::string(host));
    return {};
  }
  const bool name = std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-';
  });
  if (!name) return errors::Newf("host %s is not an address or a name", std::string(host));
  return {};
}

errors::Result<Settings> LoadSettings(const platform::toml::Loader& settings) {
  Settings s;
  if (auto err = settings.Decode("observe", s)) {
    return errors::Fail(errors::Wrap("could not read observe settings", err));
  }
  if (auto err = CheckListen(s.Listen)) {
    return errors::Fail(errors::WrapText(
        "observe.listen \"" + s.Listen +
            "\" is not \"host:port\" (for example \"127.0.0.1:9464\") nor empty: " + err.Text(),
        err));
  }
  return s;
}

}  // namespace observe
