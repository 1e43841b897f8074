#include "platform/os/os.h"

namespace platform::os {

std::string_view Name() { return "linux"; }

bool PemClientCertificates() { return true; }

}  // namespace platform::os
