#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/file/file.h"
#include "platform/windows/wide.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace file = platform::file;

class FileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string write(const std::string& rel, const std::string& text) {
    std::ofstream(fs::path(platform::windows::Widen(path(rel))), std::ios::binary) << text;
    return path(rel);
  }

  std::string read(const std::string& rel) const {
    std::ifstream in(fs::path(platform::windows::Widen(path(rel))), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(platform::windows::Widen(dir_))) {
      auto u8 = e.path().filename().u8string();
      out.emplace(u8.begin(), u8.end());
    }
    return out;
  }

  testsupport::TempDir tmp_{"file_test"};
  std::string dir_ = tmp_.Path();
};

TEST_F(FileTest, ReplaceAtomicOverAnExistingFile) {
  // Non-ASCII names go through the wide calls.
  const std::string name = "caf\xc3\xa9.toml";
  write(name, "[server]\nip = 'old'\n");
  ASSERT_FALSE(file::ReplaceAtomic(path(name), "[server]\nip = 'new'\n"));
  EXPECT_EQ(read(name), "[server]\nip = 'new'\n");
  // Shorter text leaves nothing of the old one, and no temporary file stays.
  ASSERT_FALSE(file::ReplaceAtomic(path(name), "x"));
  EXPECT_EQ(read(name), "x");
  ASSERT_FALSE(file::ReplaceAtomic(path("new.toml"), ""));
  EXPECT_EQ(names(), (std::set<std::string>{name, "new.toml"}));
}

TEST_F(FileTest, ReplaceAtomicFailureNamesTheFileAndKeepsTheOld) {
  auto err = file::ReplaceAtomic(path("none/app.toml"), "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("open " + path("none/app.toml") + ": ")) << err.Text();

  // A target another program holds without sharing cannot be replaced: the error says so and the
  // temporary file is gone again.
  write("app.toml", "old");
  HANDLE held = ::CreateFileW(platform::windows::Widen(path("app.toml")).c_str(), GENERIC_READ, 0,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  err = file::ReplaceAtomic(path("app.toml"), "new");
  ::CloseHandle(held);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("rename " + dir_ + "/.app.toml.")) << err.Text();
  EXPECT_EQ(read("app.toml"), "old");
  EXPECT_EQ(names(), std::set<std::string>{"app.toml"});
}

TEST_F(FileTest, RemoveStaleTemporariesTakesOnlyLeftovers) {
  const std::set<std::string> kept = {
      "app.toml",         ".app.toml.AbC12",    ".app.toml.AbC1234", "app.toml.AbC123",
      ".app.toml.AbC-23", ".other.toml.AbC123", ".app.toml.abc123~", ".app.toml.broken-1"};
  for (const auto& n : kept) write(n, "keep");
  write(".app.toml.Zz0099", "left by a killed run");
  fs::create_directory(platform::windows::Widen(path(".app.toml.Dir123")));
  // A replacement still writing holds its file unshared: not a leftover.
  write(".app.toml.Wr1234", "being written");
  HANDLE writing =
      ::CreateFileW(platform::windows::Widen(path(".app.toml.Wr1234")).c_str(), GENERIC_WRITE, 0,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writing, INVALID_HANDLE_VALUE);

  auto got = file::RemoveStaleTemporaries(dir_, "app.toml");
  ::CloseHandle(writing);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.paths, std::vector<std::string>{path(".app.toml.Zz0099")});
  std::set<std::string> left = kept;
  left.insert(".app.toml.Dir123");
  left.insert(".app.toml.Wr1234");
  EXPECT_EQ(names(), left);

  auto missing = file::RemoveStaleTemporaries(path("none"), "app.toml");
  EXPECT_FALSE(missing.err) << missing.err.Text();
  EXPECT_TRUE(missing.paths.empty());
}

}  // namespace
