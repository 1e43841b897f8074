#include "configs/configs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace errors = platform::errors;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ConfigsTest, EveryFileOfTheSourceTreeIsEmbeddedByteForByte) {
  const fs::path top = OSTREL_CONFIGS_DIR;
  std::set<std::string> embedded;
  for (const auto& f : configs::Files()) embedded.insert(std::string(f.path));
  int checked = 0;
  for (const char* sub : {"default", "belmora", "kelvara"}) {
    for (const auto& e : fs::recursive_directory_iterator(top / sub)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), top).generic_string();
      ASSERT_TRUE(embedded.contains(rel)) << rel;
      auto dir = configs::Open(rel.substr(0, rel.find('/')));
      ASSERT_TRUE(dir.has_value()) << rel;
      auto data = dir->ReadFile(rel.substr(rel.find('/') + 1));
      ASSERT_TRUE(data.has_value()) << rel;
      EXPECT_EQ(*data, slurp(e.path())) << rel;
      ++checked;
    }
  }
  EXPECT_GT(checked, 20);
}

TEST(ConfigsTest, KeyMaterialIsMadeAtBuildTime) {
  auto def = configs::Open("default");
  ASSERT_TRUE(def.has_value());
  auto key = def->ReadFile("ssl/key.pem");
  ASSERT_TRUE(key.has_value());
  EXPECT_TRUE(key->starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(key->ends_with("-----END EC PRIVATE KEY-----\n"));

  auto bel = configs::Open("belmora");
  ASSERT_TRUE(bel.has_value());
  auto pfx = bel->ReadFile("ssl/Belmora_SSL2021.pfx");
  ASSERT_TRUE(pfx.has_value());
  ASSERT_GT(pfx->size(), 100u);
  EXPECT_EQ(static_cast<unsigned char>((*pfx)[0]), 0x30);  // a DER SEQUENCE
}

TEST(ConfigsTest, TheBuildsEditionHasItsSettings) {
  EXPECT_EQ(configs::Config, OSTREL_EDITION);
  for (std::string_view dir : {std::string_view("default"), configs::Config}) {
    auto d = configs::Open(dir);
    ASSERT_TRUE(d.has_value()) << dir;
    auto app = d->ReadFile("conf/app.toml");
    ASSERT_TRUE(app.has_value()) << dir;
    EXPECT_TRUE(
        app->starts_with("# !!! NEVER EVER MODIFY THIS FILE !!!\n"
                         "# !!! PLEASE MAKE CHANGES ON CORRESPONDING CUSTOM CONFIG FILE !!!\n"))
        << dir;
  }
}

TEST(ConfigsTest, LookupsOutsideTheTreeFail) {
  struct Case {
    std::string dir, file, text;
  };
  const Case cases[] = {
      {"bogus", "", "open bogus: file does not exist"},
      {"", "", "open : file does not exist"},
      {"..", "", "open ..: file does not exist"},
      {"defaul", "", "open defaul: file does not exist"},
      {"default", "conf/missing.toml", "open conf/missing.toml: file does not exist"},
      {"default", "../belmora/conf/app.toml", "open ../belmora/conf/app.toml: file does not exist"},
      {"default", "conf", "open conf: file does not exist"},
      {"default", "conf//app.toml", "open conf//app.toml: file does not exist"},
      {"default", "", "open : file does not exist"},
  };
  for (const auto& c : cases) {
    errors::Error err;
    auto dir = configs::Open(c.dir);
    if (!dir) {
      err = dir.error();
    } else {
      auto data = dir->ReadFile(c.file);
      ASSERT_FALSE(data.has_value()) << c.dir << " " << c.file;
      err = data.error();
    }
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_TRUE(errors::Is(err, configs::ErrNotExist)) << c.text;
  }
}

}  // namespace
