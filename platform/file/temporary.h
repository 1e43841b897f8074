// The names of ReplaceAtomic's temporary files, alike on every system: ".<name>.XXXXXX" beside
// the file, with six letters or digits (mkostemp's choice on Linux, ours on Windows). Internal to
// the file library.
#pragma once

#include <string>
#include <string_view>

namespace platform::file::detail {

// The characters a temporary name's six end with.
inline constexpr std::string_view kTemporaryChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// What every temporary file of <name> starts with: ".<name>.".
std::string TemporaryPrefix(std::string_view name);

// Whether entry, a name in a folder, is one of the temporary files of <name>: exactly
// ".<name>." and six of kTemporaryChars.
bool IsTemporaryOf(std::string_view entry, std::string_view name);

}  // namespace platform::file::detail
