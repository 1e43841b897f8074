#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/file/file.h"
#include "platform/file/temporary.h"

namespace platform::file {
namespace {

namespace fs = std::filesystem;

// create_directories does not tell which folder it could not make: look for the first one on the
// way down that is missing or no folder, as mkdir -p would have stopped there.
errors::Error namedFailure(const std::string& path, const std::error_code& ec) {
  // The walk starts after the root ("/", or a drive such as "C:/"), which is no folder to make.
  size_t root = fs::path(path).root_path().generic_string().size();
  for (size_t end = path.find('/', std::max<size_t>(root, 1));; end = path.find('/', end + 1)) {
    std::string prefix = path.substr(0, end);
    bool last = end == std::string::npos || end + 1 == path.size();
    if (prefix.empty() || prefix.back() != '/') {
      std::error_code sec;
      auto st = fs::status(prefix, sec);
      if (!fs::exists(st)) return errors::SysError("mkdir", prefix, ec);
      if (!fs::is_directory(st))
        return errors::SysError("mkdir", prefix, std::make_error_code(std::errc::not_a_directory));
    }
    if (last) break;
  }
  // Every folder is there now: made meanwhile by someone else.
  return {};
}

}  // namespace

errors::Error CreateFolders(const std::string& path, unsigned mode) {
  if (path.empty())
    return errors::SysError("mkdir", path,
                            std::make_error_code(std::errc::no_such_file_or_directory));
  // The folders that are missing now, deepest first, are the ones this call makes.
  std::vector<fs::path> missing;
  std::error_code ec;
  if (mode != kUmaskFolderMode) {
    for (fs::path p = fs::path(path).lexically_normal(); !p.empty() && !fs::exists(p, ec);
         p = p.parent_path()) {
      if (ec) break;
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
  }
  fs::create_directories(path, ec);
  if (ec) return namedFailure(path, ec);
  for (const auto& p : missing) {
    fs::permissions(p, static_cast<fs::perms>(mode), ec);
    if (ec) return errors::SysError("chmod", p.generic_string(), ec);
  }
  return {};
}

namespace detail {

std::string TemporaryPrefix(std::string_view name) { return "." + std::string(name) + "."; }

bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  const std::string prefix = TemporaryPrefix(name);
  if (!entry.starts_with(prefix)) return false;
  std::string_view suffix = entry.substr(prefix.size());
  return suffix.size() == 6 && suffix.find_first_not_of(kTemporaryChars) == std::string_view::npos;
}

}  // namespace detail

}  // namespace platform::file
