#include <windows.h>

#include "platform/windows/error.h"
#include "tests/support/system_text.h"

namespace testsupport {

std::string FileNotFoundText() { return platform::windows::ErrorText(ERROR_FILE_NOT_FOUND); }

bool PermissionsRestrictReading() { return false; }

}  // namespace testsupport
