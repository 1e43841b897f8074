// How CreateFolders makes the folders on each system. Internal to the file library.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/errors/errors.h"

namespace platform::file::detail {

// Makes target, whose missing folders (deepest first, target first when it is missing) are
// missing; mode as CreateFolders takes it.
errors::Error MakeFolders(const std::filesystem::path& target,
                          const std::vector<std::filesystem::path>& missing, unsigned mode);

// The error for a failure ec to make path (UTF-8, forward slashes): it names the first folder on
// the way down that is missing or no folder, as mkdir -p would have stopped there.
errors::Error NamedFailure(const std::string& path, const std::error_code& ec);

}  // namespace platform::file::detail
