// Facts of the operating system the program is built for, for product code that chooses by them.
#pragma once

#include <string_view>

namespace platform::os {

// "linux" or "windows".
std::string_view Name();

// Whether the system's TLS library takes a client certificate and key as PEM files: OpenSSL on
// Linux does; Schannel on Windows wants a PFX bundle or a certificate store instead.
bool PemClientCertificates();

}  // namespace platform::os
