// The [api] table of the configuration: where the local API listens and the token it asks for.
//
//   [api]
//   bind = "127.0.0.1"   # an IP address; "0.0.0.0" or "::" for every interface
//   port = 46846
//   token = "..."        # empty: every request is served
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/server/server.h"
#include "platform/errors/result.h"
#include "platform/toml/decode.h"
#include "platform/toml/loader.h"

namespace server {

struct APISettings {
  std::string Bind = "0.0.0.0";
  std::int64_t Port = 46846;
  std::string Token;
};
void Describe(platform::toml::Fields& f, APISettings& s);

// The server's options from [api] of settings over the defaults above. A bind that is not an IP
// address, a port outside 1..65535 or a token that no Authorization header can carry is an error
// naming the key: the caller must not fall back to a broader listener or an open API.
platform::errors::Result<Options> LoadOptions(const platform::toml::Loader& settings);

// Whether ip (as in Options::host, IPv6 in brackets or not) reaches this machine only:
// 127.0.0.0/8, ::1 or an IPv4-mapped 127.0.0.0/8.
bool Loopback(std::string_view ip);

// The warn entry for an API that anyone on the network may call: bound beyond loopback, no token.
void WarnIfOpen(const Options& opts);

}  // namespace server
