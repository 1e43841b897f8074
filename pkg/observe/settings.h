// The [observe] table of the configuration:
//
//   [observe]
//   # Where /health and /metrics are served, "host:port"; empty: not at all.
//   listen = "127.0.0.1:9464"
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/result.h"
#include "platform/toml/decode.h"
#include "platform/toml/loader.h"

namespace observe {

struct Settings {
  std::string Listen;  // empty: no observation listener
};
void Describe(platform::toml::Fields& f, Settings& s);

// Whether v can be listened on: empty, or "host:port" with a port from 1 to 65535 and a host that
// is empty (every interface), a name, an IPv4 address or an IPv6 address in brackets.
platform::errors::Error CheckListen(std::string_view v);

// The [observe] table of settings; an error names the key and what it allows.
platform::errors::Result<Settings> LoadSettings(const platform::toml::Loader& settings);

}  // namespace observe
