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

  // A custom file that is a link to a file kept elsewhere stays a link; the file it names changes.
  fs::create_directory(path("shared"));
  write("shared/real.toml", "[log]\nlevel = 'Info'\n");
  fs::remove(appToml());
  fs::create_symlink(path("shared/real.toml"), appToml());
  setAddress("10.0.0.3", 3);
  EXPECT_TRUE(fs::is_symlink(appToml()));
  EXPECT_EQ(readFile(path("shared/real.toml")),
            "[log]\nlevel = 'Info'\n\n[server]\nip = '10.0.0.3'\nport = 3\n\n");
  EXPECT_EQ(fs::directory_iterator(path("shared"))->path().filename(), "real.toml");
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
