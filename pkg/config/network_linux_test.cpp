// Permission bits and links of the custom file, which only Linux keeps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/config/network.h"
#include "pkg/config/network_test_fixture.h"

namespace config {
namespace {

namespace fs = std::filesystem;
using testing::network;
using testing::NetworkTest;
using testing::readFile;

TEST_F(NetworkTest, FileModeAndLinksAreKept) {
  fs::remove(appToml());
  setAddress("10.0.0.1", 1);
  struct stat st {};
  ASSERT_EQ(::stat(appToml().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "a new file";

  ASSERT_EQ(::chmod(appToml().c_str(), 0600), 0);
  setAddress("10.0.0.2", 2);
  ASSERT_EQ(::stat(appToml().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an existing file";
}

// A link in the custom file's place, planted or not, is never written through: the update is
// refused and neither the link nor the file it names changes.
TEST_F(NetworkTest, LinkInPlaceOfTheFileIsRefused) {
  fs::create_directory(path("shared"));
  const std::string target = write("shared/real.toml", "[log]\nlevel = 'Info'\n");
  for (const std::string& to : {target, path("shared/missing.toml")}) {
    SCOPED_TRACE(to);
    fs::remove(appToml());
    fs::create_symlink(to, appToml());
    resetAddress("10.9.9.9", 99);
    auto n = network("10.0.0.3", 3);
    auto err = SetServer(&n);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "could not update server settings: " + appToml() +
                              " is a symbolic link, refusing to write through it");
    EXPECT_TRUE(fs::is_symlink(appToml()));
    EXPECT_EQ(fs::read_symlink(appToml()), to);
    EXPECT_EQ(readFile(target), "[log]\nlevel = 'Info'\n");
    EXPECT_FALSE(fs::exists(path("shared/missing.toml")));
    EXPECT_EQ(GetServerAddress().Ip, "10.9.9.9");
    EXPECT_EQ(configFolder(), std::vector<std::string>{"app.toml"});
  }
}

// A broken file may hold secrets: the copy kept beside it is its owner's alone.
TEST_F(NetworkTest, BrokenFileCopyIsTheOwnersAlone) {
  write("etc/app.toml", "[api]\ntoken = 'secret'\n[server\n");
  setAddress("10.2.2.2", 2222);
  auto names = configFolder();
  ASSERT_EQ(names.size(), 2u);
  std::string kept = names[0] == "app.toml" ? names[1] : names[0];
  ASSERT_TRUE(kept.starts_with("app.toml.broken-")) << kept;
  struct stat st {};
  ASSERT_EQ(::stat(path("etc/" + kept).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace config
