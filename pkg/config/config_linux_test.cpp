// Updates killed half-way: the child is stopped by a file size limit, which Windows lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "Quorix/model/network.pb.h"
#include "pkg/config/config.h"
#include "pkg/config/network.h"
#include "pkg/config/test_fixture.h"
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

}  // namespace
}  // namespace config
