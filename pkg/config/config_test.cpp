#include "pkg/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Quorix/model/network.pb.h"
#include "configs/configs.h"
#include "pkg/config/network.h"
#include "pkg/config/test_fixture.h"
#include "platform/log/log.h"
#include "tests/support/system_text.h"

namespace config {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;

using testing::Capture;
using LoadTest = testing::TempConfig;

TEST_F(LoadTest, LayersTakePrecedenceInOrder) {
  write("app.toml", "[log]\nlevel = 'Info'\n[vendor]\nproductName = 'cwd'\nvendor = 'cwd'\n");
  std::string custom =
      customConfig("[VENDOR]\nPRODUCTNAME = 'cli'\n[log.file]\nmax_backups = 10\n");
  ASSERT_FALSE(loadConfig(custom));
  auto& s = Settings();
  struct Want {
    const char* key;
    std::string text;
  };
  const Want wants[] = {
      {"vendor.productname", "cli"},         // --config over the working folder
      {"vendor.vendor", "cwd"},              // working folder over the edition
      {"log.level", "Info"},                 // working folder over the defaults
      {"vendor.vendormainfolder", "Fenwa"},  // edition value kept
      {"log.file.file_name", "error.log"},   // default kept beside a merged sibling
  };
  for (const auto& w : wants) {
    const auto* v = s.Get(w.key);
    ASSERT_NE(v, nullptr) << w.key;
    EXPECT_EQ(v->text, w.text) << w.key;
  }
  ASSERT_NE(s.Get("log.file.max_backups"), nullptr);
  EXPECT_EQ(s.Get("log.file.max_backups")->i, 10);
  EXPECT_EQ(s.Get("log.file.max_size")->i, 10485760);
}

TEST_F(LoadTest, CustomFolderTableMovesAndCreatesTheFolders) {
  std::string custom = customConfig("");
  ASSERT_FALSE(loadConfig(custom));
  const auto& p = Paths();
  EXPECT_EQ(p.Config, path("etc"));
  EXPECT_EQ(p.SSLCert, path("ssl/certs"));
  EXPECT_EQ(p.SSLKey, path("ssl/private"));
  EXPECT_EQ(p.Log, path("log"));
  EXPECT_EQ(p.Data, path("data"));
  for (const auto* f : {&p.Config, &p.SSLCert, &p.SSLKey, &p.Log, &p.Data}) {
    EXPECT_TRUE(fs::is_directory(*f)) << *f;
  }
  EXPECT_EQ(p.Executable, fs::path(testsupport::ProgramPath()).parent_path().generic_string());
}

// The API stores the events-server address in the configuration folder's file; when the folder is
// moved by a custom file, that file must be the one read at the next start, in its usual place.
TEST_F(LoadTest, MovedConfigurationFolderFileIsReadInItsPlace) {
  fs::create_directories(path("etc"));
  write("etc/app.toml",
        "[server]\nip = '10.9.8.7'\nport = 8081\n[vendor]\nvendor = 'folder'\n"
        "productName = 'folder'\nproductLink = 'folder'\n");
  write("app.toml", "[vendor]\nvendor = 'cwd'\nproductName = 'cwd'\n");
  std::string custom = customConfig("[vendor]\nproductName = 'cli'\n");
  ASSERT_FALSE(loadConfig(custom));
  auto& s = Settings();
  ASSERT_NE(s.Get("server.ip"), nullptr);
  EXPECT_EQ(s.Get("server.ip")->text, "10.9.8.7");
  EXPECT_EQ(s.Get("server.port")->i, 8081);
  EXPECT_EQ(s.Get("vendor.productlink")->text, "folder");  // over the edition
  EXPECT_EQ(s.Get("vendor.vendor")->text, "cwd");          // under the working folder's file
  EXPECT_EQ(s.Get("vendor.productname")->text, "cli");     // under --config
  EXPECT_EQ(Paths().Config, path("etc"));
}

TEST_F(LoadTest, BrokenWorkingFolderFileIsWarnedAboutAndPassedOver) {
  auto capture = std::make_shared<Capture>();
  log::SetOutputs({capture});
  log::SetLevel(log::Level::Warn);
  write("app.toml", "[log\n");
  std::string custom = customConfig("[vendor]\nproductName = 'cli'\n");
  auto err = loadConfig(custom);
  log::SetOutputs({});
  log::SetLevel(log::Level::Error);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Settings().Get("vendor.productname")->text, "cli");
  bool found = false;
  for (const auto& l : capture->Lines()) {
    if (l.find("\"level\":\"warn\"") != std::string::npos &&
        l.find("\"error\":\"cannot load config: While parsing config: ") != std::string::npos) {
      found = true;
      EXPECT_EQ(l.find("\"message\""), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(LoadTest, FailuresNameTheStep) {
  fs::create_directory(path("folder"));
  write("blocker", "a file where a folder should go");
  struct Case {
    const char* name;
    std::string configFile;
    std::string text;
    bool prefix;
  };
  const std::string table(PathTableKey());
  const Case cases[] = {
      {"missing --config", path("missing.toml"),
       "cannot load config: open " + path("missing.toml") + ": " + testsupport::FileNotFoundText(),
       false},
      {"--config is a folder", path("folder"),
       "cannot load config: read " + path("folder") + ": is a directory", false},
      {"malformed --config", write("bad.yaml", "[log]\nlevel = \n"),
       "cannot load config: While parsing config: ", true},
      {"folder cannot be created",
       write("blocked.toml", "[" + table + "]\nconfig = '" + path("etc") + "'\nsslCert = '" +
                                 path("s") + "'\nsslKey = '" + path("s") + "'\nlog = '" +
                                 path("blocker/log") + "'\ndata = '" + path("d") + "'\n"),
       "cannot config custom paths: can't create path: mkdir " + path("blocker") +
           ": not a directory",
       false},
      {"folder of a wrong type", write("shape.toml", "[" + table + "]\ndata = ['a']\n"),
       "cannot config custom paths: cannot unmarshal: '" + table +
           ".data' expected a text, got list",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = loadConfig(c.configFile);
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_TRUE(err.Text().starts_with(c.text)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.text);
    }
  }
}

TEST_F(LoadTest, EditionThatIsNotEmbeddedFails) {
  auto err = loadLayers("bogus", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "could not open bogus dir: open bogus: file does not exist");
  EXPECT_TRUE(platform::errors::Is(err, configs::ErrNotExist));
}

TEST_F(LoadTest, CreatePath) {
  write("file", "x");
  struct Case {
    std::string in, out, err;
  };
  const Case cases[] = {
      {path("a/b/c"), path("a/b/c"), ""},
      {path("a/b/c"), path("a/b/c"), ""},  // existing folder
      {path("w\\x\\y"), path("w/x/y"), ""},
      {path("trail/"), path("trail/"), ""},
      {path("file"), "", "can't create path: mkdir " + path("file") + ": not a directory"},
      {path("file/sub"), "", "can't create path: mkdir " + path("file") + ": not a directory"},
      {"", "", "can't create path: mkdir : no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = createPath(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.out);
      EXPECT_TRUE(fs::is_directory(c.out)) << c.out;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
  // Nothing named with a backslash was made (where a backslash is no separator anyway).
  if (fs::path::preferred_separator == '/') {
    EXPECT_FALSE(fs::exists(path("w\\x\\y")));
  }
}

TEST_F(LoadTest, NewContextReadsTheVendorTableAndNestsItsErrors) {
  std::string good = customConfig("[log]\nmode = []\n[Vendor]\nProductName = 'gate'\n");
  ASSERT_FALSE(NewContext(good));
  EXPECT_EQ(Vendor().ProductName, "gate");
  EXPECT_EQ(Vendor().ProductDisplayName, "Fenwa - tilo");

  struct Case {
    const char* name;
    std::string configFile;
    std::string text;
  };
  const Case cases[] = {
      {"load", path("none.toml"),
       "loadConfig error: cannot load config: open " + path("none.toml") + ": " +
           testsupport::FileNotFoundText()},
      {"logging", customConfig("[log]\nmode = ['file', 'syslog']\n", "l.toml"),
       "setLogger error: log mode syslog, does not exist"},
      {"vendor", customConfig("[log]\nmode = []\n[vendor]\nproductname = [1]\n", "v.toml"),
       "cannot unmarshal vendor: 'vendor.productname' expected a text, got list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = NewContext(c.configFile);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
  }
}

}  // namespace
}  // namespace config
