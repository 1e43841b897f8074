#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/errors/errors.h"
#include "tests/support/system_text.h"

namespace testsupport {

std::string FileNotFoundText() { return platform::errors::SysText(ENOENT); }

std::string FolderIsAFileText() { return platform::errors::SysText(ENOTDIR); }

bool PermissionsRestrictReading() { return ::geteuid() != 0; }

std::string ProgramPath() { return std::filesystem::canonical("/proc/self/exe").string(); }

bool CanMakeLinks(const std::string&) { return true; }

std::optional<std::string> LinkTarget(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

}  // namespace testsupport
