// What the system says, for tests that check error texts carrying it.
#pragma once

#include <string>

namespace testsupport {

// The system's text for opening a file that does not exist, as the program's errors carry it.
std::string FileNotFoundText();

// True when taking a file's permission bits away keeps this process from reading it (not so for
// root, nor on Windows, where the bits only make a file read-only).
bool PermissionsRestrictReading();

}  // namespace testsupport
