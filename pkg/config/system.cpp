#include "pkg/config/system.h"

#include <string>

#include "pkg/config/config.h"
#include "platform/os/os.h"
#include "platform/process/executable.h"

namespace config {

std::string_view PathTableKey() {
  // Each system reads only its own folders: the Windows ones mean nothing on Linux ("c:" would
  // become a folder in the working directory), nor the Linux ones on Windows.
  return platform::os::Name() == "windows" ? "path.windows" : "path.linux";
}

platform::errors::Result<std::string> executableDir() { return platform::process::ExecutableDir(); }

bool pemClientCertificates() { return platform::os::PemClientCertificates(); }

}  // namespace config
