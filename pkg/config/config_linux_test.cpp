// Updates killed half-way: the child is stopped by a file size limit, which Windows lacks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "Quorix/model/network.pb.h"
#include "pkg/config/config.h"
#include "pkg/config/network.h"
#include "pkg/config/test_fixture.h"
#include "platform/log/log.h"
#include "tests/support/killed.h"

namespace config {
namespace {

namespace fs = std::filesystem;

using LoadTest = testing::TempConfig;

// An address update killed half-way leaves its temporary file in the configuration folder; the
// next start removes it, and nothing else.
TEST_F(LoadTest, NewContextRemovesTemporaryFilesOfKilledUpdates) {
  std::string custom = customConfig("[log]\nmode = []\n");
  ASSERT_FALSE(loadConfig(custom));
  write("etc/app.toml", "[vendor]\nproductName = 'folder'\n");
  for (int i = 0; i < 2; ++i) {
    // Killed by the file size limit in the middle of writing the new file.
    ASSERT_TRUE(testsupport::KilledWhileWriting([] {
      Quorix::model::Network n;
      n.set_ip("10.0.0.1");
      n.set_port(1);
      (void)SetServer(&n);
    }));
  }
  std::set<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(path("etc"))) {
    leftovers.insert(e.path().filename().string());
  }
  leftovers.erase("app.toml");
  ASSERT_EQ(leftovers.size(), 2u);

  const std::set<std::string> others = {"app.toml", ".app.toml.short", ".app.toml.abc123.bak",
                                        "app.toml.abc123", "app.toml.broken-20240101T000000Z"};
  for (const auto& name : others) {
    if (name != "app.toml") write("etc/" + name, "x");
  }
  fs::create_directories(path("data"));
  write(".app.toml.abc123", "working folder");
  write("data/.app.toml.abc123", "other folder");

  ASSERT_FALSE(NewContext(custom));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(path("etc"))) {
    left.insert(e.path().filename().string());
  }
  EXPECT_EQ(left, others);
  EXPECT_TRUE(fs::exists(path(".app.toml.abc123")));
  EXPECT_TRUE(fs::exists(path("data/.app.toml.abc123")));
  EXPECT_EQ(Settings().Get("vendor.productname")->text, "folder");
}

// The folders the program makes for logs, data and keys are closed to others whatever the umask;
// folders that exist keep their bits.
TEST_F(LoadTest, FoldersMadeForLogsDataAndKeysAreClosedToOthers) {
  auto bits = [this](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  };
  std::string custom = customConfig("[log]\nmode = []\n");
  mode_t saved = ::umask(0);
  auto err = loadConfig(custom);
  ::umask(saved);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(bits("log"), 0750u);
  EXPECT_EQ(bits("data"), 0750u);
  EXPECT_EQ(bits("ssl/private"), 0700u);
  EXPECT_EQ(bits("etc"), 0777u) << "the configuration folder is left to the umask";

  ASSERT_EQ(::chmod(path("log").c_str(), 0755), 0);
  ASSERT_FALSE(loadConfig(custom));
  EXPECT_EQ(bits("log"), 0755u);
}

// Windows keeps certificates and keys in one folder: it must be made as closed as keys need,
// whichever of the two is made first.
TEST_F(LoadTest, AFolderForCertificatesAndKeysIsClosedAsKeysNeed) {
  std::string custom = write("shared.toml", "[" + std::string(PathTableKey()) + "]\nconfig = '" +
                                                path("etc") + "'\nsslCert = '" + path("ssl") +
                                                "'\nsslKey = '" + path("ssl") + "'\nlog = '" +
                                                path("log") + "'\ndata = '" + path("data") +
                                                "'\n[log]\nmode = []\n");
  mode_t saved = ::umask(0);
  auto err = loadConfig(custom);
  ::umask(saved);
  ASSERT_FALSE(err) << err.Text();
  struct stat st {};
  ASSERT_EQ(::stat(path("ssl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// A configuration folder others may write to is warned about at every start.
TEST_F(LoadTest, ConfigurationFolderWritableByOthersIsWarnedAbout) {
  std::string custom = customConfig("[log]\nmode = ['file']\nlevel = 'Warn'\n");
  for (mode_t mode : {0755, 0775, 0757}) {
    SCOPED_TRACE(mode);
    fs::remove_all(path("log"));
    fs::create_directories(path("etc"));
    ASSERT_EQ(::chmod(path("etc").c_str(), mode), 0);
    ASSERT_FALSE(NewContext(custom));
    platform::log::SetOutputs({});
    std::string text;
    for (const auto& e : fs::directory_iterator(path("log"))) {
      if (fs::is_symlink(e.path())) continue;
      std::ifstream in(e.path());
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool warned = text.find("\"message\":\"configuration folder is writable by others\"") !=
                  std::string::npos;
    EXPECT_EQ(warned, mode != 0755) << text;
    if (warned) {
      EXPECT_NE(text.find("\"folder\":\"" + path("etc") + "\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace config
