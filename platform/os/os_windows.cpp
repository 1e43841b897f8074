#include "platform/os/os.h"

namespace platform::os {

std::string_view Name() { return "windows"; }

bool PemClientCertificates() { return false; }

}  // namespace platform::os
