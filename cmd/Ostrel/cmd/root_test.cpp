#include "cmd/Ostrel/cmd/root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "pkg/config/config.h"
#include "pkg/config/log.h"
#include "platform/log/log.h"
#include "tests/support/temp_dir.h"

namespace cmd {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;

class InitConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_);
    config::TerminalOutput = false;
    config::LevelOverride.clear();
  }
  void TearDown() override {
    log::SetOutputs({});
    log::SetLevel(log::Level::Error);
    fs::current_path(old_);
  }
  std::string configFile(const std::string& extra) {
    std::string d = dir_.string();
    std::string p = d + "/custom.toml";
    std::string folders = "config = '" + d + "/etc'\nsslCert = '" + d + "/ssl'\nsslKey = '" + d +
                          "/ssl'\nlog = '" + d + "/log'\ndata = '" + d + "/data'\n";
    // Each system reads its own table.
    std::ofstream(p) << "[path.linux]\n" << folders << "[path.windows]\n" << folders << extra;
    return p;
  }
  testsupport::TempDir tmp_{"cmd_test"};
  fs::path dir_ = tmp_.Path(), old_;
};

TEST_F(InitConfigTest, FlagsAreCopiedOnlyWhenGiven) {
  struct Case {
    const char* name;
    std::optional<bool> terminalFlag;
    std::optional<std::string> levelFlag;
    bool terminalBefore;
    std::string levelBefore;
    bool terminal;
    std::string level;
  };
  const Case cases[] = {
      {"nothing given", std::nullopt, std::nullopt, true, "Debug", true, "Debug"},
      {"-t=false", false, std::nullopt, true, "", false, ""},
      {"-t", true, std::nullopt, false, "", true, ""},
      {"-l Info", std::nullopt, "Info", false, "Debug", false, "Info"},
      {"-l ''", std::nullopt, "", false, "Debug", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::TerminalOutput = c.terminalBefore;
    config::LevelOverride = c.levelBefore;
    GlobalFlags f;
    f.terminal = c.terminalFlag;
    f.level = c.levelFlag;
    f.config = configFile("[log]\nmode = []\n");
    initConfig(f, std::chrono::milliseconds(1));
    EXPECT_EQ(config::TerminalOutput, c.terminal);
    EXPECT_EQ(config::LevelOverride, c.level);
  }
}

// With a level word that lets nothing through, a failure after the logging set-up returns to the
// action instead of ending the process (a fatal entry here would end this test binary).
TEST_F(InitConfigTest, SilencedFailureReturns) {
  GlobalFlags f;
  f.level = "Warnings";
  f.config = configFile("[log]\nmode = ['file']\n[vendor]\nproductname = [1]\n");
  initConfig(f, std::chrono::milliseconds(1));
  EXPECT_EQ(log::GetLevel(), log::Level::None);
  EXPECT_EQ(config::Logging().File.FilePath, dir_.string() + "/log/error.log");
}

}  // namespace
}  // namespace cmd
