// What the system says and can do, for tests that check error texts carrying it or files it makes.
#pragma once

#include <optional>
#include <string>

namespace testsupport {

// The system's text for opening a file that does not exist, as the program's errors carry it.
std::string FileNotFoundText();

// The system's text for opening a file in a folder that is a plain file, as the program's errors
// carry it.
std::string FolderIsAFileText();

// True when taking a file's permission bits away keeps this process from reading it (not so for
// root, nor on Windows, where the bits only make a file read-only).
bool PermissionsRestrictReading();

// The full path of this test program.
std::string ProgramPath();

// True when this process can make a symbolic link in folder dir: Windows lets only administrators
// or developer mode make one, and Wine never does.
bool CanMakeLinks(const std::string& dir);

// The target a symbolic link stores, as it was given; nullopt when path is not a link.
std::optional<std::string> LinkTarget(const std::string& path);

}  // namespace testsupport
