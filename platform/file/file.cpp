#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/file/file.h"
#include "platform/file/folders.h"
#include "platform/file/path.h"
#include "platform/file/temporary.h"

namespace platform::file {
namespace fs = std::filesystem;

errors::Error CreateFolders(const std::string& path, unsigned mode) {
  if (path.empty())
    return errors::SysError("mkdir", path,
                            std::make_error_code(std::errc::no_such_file_or_directory));
  const fs::path target = PathOf(path);
  // The folders that are missing now, deepest first, are the ones this call makes.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = target.lexically_normal(); !p.empty() && !fs::exists(p, ec);
       p = p.parent_path()) {
    if (ec) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  return detail::MakeFolders(target, missing, mode);
}

std::string WindowsFolderAccess(unsigned mode) {
  // Protected ("P"): nothing is inherited from the parent, whose list may let any user create
  // files. Containers and files made inside inherit these entries (OICI).
  std::string sddl = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  // Read and execute: list, traverse, read data and attributes, no change.
  if ((mode & 05) == 05) sddl += "(A;OICI;0x1200a9;;;BU)";
  return sddl;
}

namespace detail {

errors::Error NamedFailure(const std::string& path, const std::error_code& ec) {
  // The walk starts after the root ("/", or a drive such as "C:/"), which is no folder to make.
  size_t root = GenericTextOf(PathOf(path).root_path()).size();
  for (size_t end = path.find('/', std::max<size_t>(root, 1));; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    bool last = end == std::string::npos || end + 1 == path.size();
    if (prefix.empty() || prefix.back() != '/') {
      std::error_code sec;
      auto st = fs::status(PathOf(prefix), sec);
      if (!fs::exists(st)) return errors::SysError("mkdir", prefix, ec);
      if (!fs::is_directory(st))
        return errors::SysError("mkdir", prefix, std::make_error_code(std::errc::not_a_directory));
    }
    if (last) break;
  }
  // Every folder is there now: made meanwhile by someone else.
  return {};
}

std::string TemporaryPrefix(std::string_view name) {
  // Appended piece by piece: GCC 12 at -O3 takes "." + std::string(name) for an overlapping copy.
  std::string prefix;
  prefix.reserve(name.size() + 2);
  prefix += '.';
  prefix += name;
  prefix += '.';
  return prefix;
}

bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  const std::string prefix = TemporaryPrefix(name);
  if (!entry.starts_with(prefix)) return false;
  std::string_view suffix = entry.substr(prefix.size());
  return suffix.size() == 6 && suffix.find_first_not_of(kTemporaryChars) == std::string_view::npos;
}

}  // namespace detail

}  // namespace platform::file
