#include "pkg/server/settings.h"

#include <utility>  // before Asio, see platform/http/asio.h

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include "pkg/server/auth.h"
#include "platform/log/log.h"

namespace server {

namespace {
namespace errors = platform::errors;
namespace log = platform::log;
namespace ip = boost::asio::ip;

// Four decimal numbers 0 to 255 without leading zeros. Windows' parser also takes "1.2.3" and
// the like (as 1.2.0.3), which would listen somewhere the operator did not write.
bool dottedQuad(std::string_view text) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    unsigned value = 0;
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || value > 255 || (n > 1 && text[0] == '0')) return false;
    ++parts;
    text.remove_prefix(n);
    if (text.empty()) return parts == 4;
    if (text.front() != '.' || parts == 4) return false;
    text.remove_prefix(1);
  }
}

// Only the characters of an IPv6 address before its zone ("%eth0"): Windows' parser also takes a
// port or brackets after it.
bool ipv6Chars(std::string_view text) {
  text = text.substr(0, text.find('%'));
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
  }
  return true;
}

// An IPv4 or IPv6 address, IPv6 also in brackets.
bool parseIP(std::string_view text, ip::address& out) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string_view::npos) return false;
  }
  const bool v6 = text.find(':') != std::string_view::npos;
  if (v6 ? !ipv6Chars(text) : !dottedQuad(text)) return false;
  boost::system::error_code ec;
  out = ip::make_address(std::string(text), ec);
  return !ec && out.is_v6() == v6;
}

errors::Error invalid(std::string_view what) {
  return errors::Wrap("could not read api settings", errors::New(std::string(what)));
}

}  // namespace

void Describe(platform::toml::Fields& f, APISettings& s) {
  f("bind", s.Bind)("port", s.Port)("token", s.Token);
}

errors::Result<Options> LoadOptions(const platform::toml::Loader& settings) {
  APISettings s;
  if (auto err = settings.Decode("api", s)) {
    return errors::Fail(errors::Wrap("could not read api settings", err));
  }
  ip::address addr;
  if (!parseIP(s.Bind, addr)) {
    return errors::Fail(invalid(fmt::format(
        "api.bind: \"{}\" is not an IP address (for example 0.0.0.0, 127.0.0.1, :: or ::1)",
        s.Bind)));
  }
  if (s.Port < 1 || s.Port > 65535) {
    return errors::Fail(invalid(fmt::format("api.port: {} is outside 1..65535", s.Port)));
  }
  // The value itself stays out of the text: it may be the secret with a typing error.
  if (!s.Token.empty() && !ValidToken(s.Token)) {
    return errors::Fail(
        invalid("api.token: a Bearer token holds only letters, digits and -._~+/ (then any '='); "
                "leave it empty for an open API"));
  }
  Options o;
  // As the listener writes addresses: IPv6 in brackets.
  o.host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  o.port = std::to_string(s.Port);
  o.token = std::move(s.Token);
  return o;
}

bool Loopback(std::string_view text) {
  ip::address addr;
  if (!parseIP(text, addr)) return false;
  if (addr.is_v4()) return (addr.to_v4().to_uint() >> 24) == 127;
  const auto v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && (ip::make_address_v4(ip::v4_mapped, v6).to_uint() >> 24) == 127;
}

void WarnIfOpen(const Options& opts) {
  if (!opts.token.empty() || Loopback(opts.host)) return;
  log::Warn()
      .Str("bind", opts.host)
      .Str("port", opts.port)
      .Msg("local API open to the network without a token: set [api] token, or bind to 127.0.0.1");
}

}  // namespace server
