// Whether an events-server address can be used: the program builds "<scheme>://<ip>:<port>/..."
// from it, so only an IPv4 address or a host name, and a port a connection can go to, will ever
// work.
#pragma once

#include <cstdint>
#include <string_view>

namespace config {

// True for a dotted IPv4 address ("10.0.0.7") or an RFC 1123 host name: labels of letters, digits
// and hyphens, 1 to 63 each and not beginning or ending with a hyphen, 253 characters in all. A
// name whose last label is all digits must be an IPv4 address. IPv6 literals are refused: the
// address is put into URLs without brackets.
bool UsableHost(std::string_view ip);

// True for 1 to 65535.
bool UsablePort(std::uint64_t port);

}  // namespace config
