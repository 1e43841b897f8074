#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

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

// The folder's access list as an SDDL text ("D:P(A;OICI;FA;;;SY)..."); empty when unreadable.
std::string accessList(const std::string& folder) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring wide = platform::windows::Widen(folder);
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t* text = nullptr;
  std::string out;
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
    out = platform::windows::Narrow(text);
    ::LocalFree(text);
  }
  ::LocalFree(sd);
  return out;
}

TEST(WindowsFolderAccess, UsersReadOnlyWhereOthersMayReadAndEnter) {
  constexpr const char* kAdmins = "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  const std::string kUsersRead = std::string(kAdmins) + "(A;OICI;0x1200a9;;;BU)";
  struct Case {
    const char* name;
    unsigned mode;
    std::string want;
  } cases[] = {
      {"configuration and certificates (as the umask leaves them)", file::kUmaskFolderMode,
       kUsersRead},
      {"parents of a new folder", 0755, kUsersRead},
      {"keys", 0700, kAdmins},
      {"logs and data", 0750, kAdmins},
      {"others may read but not enter", 0754, kAdmins},
      {"others may enter but not read", 0751, kAdmins},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(file::WindowsFolderAccess(c.mode), c.want);
  }
}

// What the system applied, read back: the protected list, not what the parent would pass on.
TEST_F(FileTest, CreateFoldersGivesNewFoldersTheirListAndLeavesOldOnesBe) {
  const std::string old = path("old");
  ASSERT_TRUE(::CreateDirectoryW(platform::windows::Widen(old).c_str(), nullptr));
  const std::string inherited = accessList(old);
  // Whether the system keeps a list it is given at all: Wine 8 does not (it makes one up from the
  // Unix mode bits), so there only the list that is built can be checked (above).
  const std::string probe = path("probe");
  ASSERT_TRUE(::CreateDirectoryW(platform::windows::Widen(probe).c_str(), nullptr));
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;SY)", SDDL_REVISION_1, &sd, nullptr));
  const bool set = ::SetFileSecurityW(platform::windows::Widen(probe).c_str(),
                                      DACL_SECURITY_INFORMATION, sd);
  ::LocalFree(sd);
  if (!set || accessList(probe) != "D:P(A;OICI;FA;;;SY)") {
    GTEST_SKIP() << "this system does not keep the access lists of folders (Wine)";
  }

  const std::string keys = path("old/a/b/keys");
  ASSERT_FALSE(file::CreateFolders(keys, 0700));
  EXPECT_EQ(accessList(keys), file::WindowsFolderAccess(0700));
  // The folders made on the way get the list that lets Users in and read, and no more.
  EXPECT_EQ(accessList(path("old/a")), file::WindowsFolderAccess(0755));
  EXPECT_EQ(accessList(path("old/a/b")), file::WindowsFolderAccess(0755));
  EXPECT_EQ(accessList(old), inherited) << "a folder that existed keeps its list";

  ASSERT_FALSE(file::CreateFolders(path("old/config")));
  EXPECT_EQ(accessList(path("old/config")), file::WindowsFolderAccess(file::kUmaskFolderMode));
}

// main hands the program UTF-8; a folder must be made under the name it was given, not under
// that text read in the ANSI code page.
TEST_F(FileTest, CreateFoldersTakesUtf8Names) {
  const std::string name = "Jos\xC3\xA9";  // José
  ASSERT_FALSE(file::CreateFolders(path(name + "/log"), 0750));
  EXPECT_EQ(names(), std::set<std::string>{name});
  EXPECT_TRUE(fs::is_directory(platform::windows::Widen(path(name + "/log"))));
}

}  // namespace
