// Paths between the program's UTF-8 text and std::filesystem. A path made from a plain std::string
// takes it in the ANSI code page on Windows, so "José" in UTF-8 would become "JosÃ©": a folder
// under that name would be made, and a file under the real name never found. These two convert
// as UTF-8 on every system (on Linux they change nothing).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform::file {

inline std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The path's text in UTF-8, with the system's separators as they are.
inline std::string TextOf(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The path's text in UTF-8 with forward slashes.
inline std::string GenericTextOf(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace platform::file
