// What the configuration needs of the system; the system's own part is in platform/process and
// platform/os.
#pragma once

#include <string>

#include "platform/errors/result.h"

namespace config {

// The folder of the running program, with the system's separators.
platform::errors::Result<std::string> executableDir();

// Whether the events-server transport takes a client certificate and key as PEM files (not on
// Windows, where Schannel wants a PFX bundle or a certificate store).
bool pemClientCertificates();

}  // namespace config
