#include <unistd.h>

#include <cerrno>

#include "platform/errors/errors.h"
#include "tests/support/system_text.h"

namespace testsupport {

std::string FileNotFoundText() { return platform::errors::SysText(ENOENT); }

bool PermissionsRestrictReading() { return ::geteuid() != 0; }

}  // namespace testsupport
