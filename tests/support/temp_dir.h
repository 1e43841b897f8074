// A fresh folder in the system's temporary folder for one test, removed with everything in it when
// the test ends.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix) {
    static constexpr std::string_view kChars =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const auto base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937 rng(seed());
    std::uniform_int_distribution<std::size_t> pick(0, kChars.size() - 1);
    // A name that someone else made first is passed over, as mkdtemp does.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = std::string(prefix) + ".";
      for (int i = 0; i < 6; ++i) name += kChars[pick(rng)];
      std::error_code ec;
      auto candidate = base / name;
      if (std::filesystem::create_directory(candidate, ec)) {
        // Forward slashes on every system, as the program's own folder settings have them.
        auto u8 = candidate.generic_u8string();
        path_.assign(u8.begin(), u8.end());
        return;
      }
      if (ec) throw std::system_error(ec, "create folder " + candidate.string());
    }
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            "no free folder name under " + base.string());
  }
  ~TempDir() { removeTree(std::filesystem::path(std::u8string(path_.begin(), path_.end()))); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  // Removes what it can and leaves the rest: a test that failed half-way may have left a file open,
  // which Windows does not delete. (libstdc++'s remove_all on Windows never returned when an entry
  // could not be removed.) The entries are read before any is removed.
  static void removeTree(const std::filesystem::path& dir) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      entries.push_back(*it);
    }
    for (const auto& e : entries) {
      std::error_code ignored;
      if (e.is_directory(ignored) && !e.is_symlink(ignored)) removeTree(e.path());
      std::filesystem::remove(e.path(), ignored);
    }
    std::filesystem::remove(dir, ec);
  }

  std::string path_;
};

}  // namespace testsupport
