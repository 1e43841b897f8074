#include "pkg/config/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/test_fixture.h"
#include "platform/log/log.h"
#include "platform/log/outputs.h"
#include "tests/support/log_capture.h"

namespace config {
namespace {

namespace fs = std::filesystem;
namespace log = platform::log;

using Capture = testsupport::LogCapture;

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SetLoggerTest : public testing::TempConfig {
 protected:
  void TearDown() override {
    log::SetOutputs({});
    log::SetLevel(log::Level::Error);
    TempConfig::TearDown();
  }
  // Loads a --config with this [log] table, then applies it.
  platform::errors::Error apply(const std::string& logTable) {
    if (auto err = loadConfig(customConfig(logTable))) return err;
    return setLogger();
  }
};

TEST_F(SetLoggerTest, FileOutputInTheLogFolder) {
  ASSERT_FALSE(apply("[log]\nmode = ['file']\nlevel = 'Info'\n[log.file]\nlevel = ''\n"));
  const auto& s = Logging();
  EXPECT_EQ(s.File.FilePath, path("log/error.log"));
  EXPECT_EQ(s.File.Level, "Info");
  EXPECT_EQ(s.Console.Level, "Info");
  EXPECT_EQ(log::GetLevel(), log::Level::Info);
  log::Info().Msg("to the file");
  log::Debug().Msg("below the level");
  std::string text = slurp(path("log/error." + log::LocalDate() + ".log"));
  EXPECT_NE(text.find("\"message\":\"to the file\""), std::string::npos) << text;
  EXPECT_EQ(text.find("below the level"), std::string::npos) << text;
}

TEST_F(SetLoggerTest, SettingsAndOverrides) {
  struct Case {
    const char* name;
    std::string table;
    bool terminal;
    std::string override;
    std::vector<std::string> mode;
    log::Level level;
    std::string filePath;
  };
  const Case cases[] = {
      {"terminal adds a console",
       "[log]\nmode = ['file']\nlevel = 'Error'",
       true,
       "",
       {"file", "console"},
       log::Level::Error,
       "log/error.log"},
      {"terminal adds a second console",
       "[log]\nmode = ['console']\nlevel = 'Error'",
       true,
       "",
       {"console", "console"},
       log::Level::Error,
       "log/error.log"},
      {"level override",
       "[log]\nmode = ['file']\nlevel = 'Error'",
       false,
       "Warning",
       {"file"},
       log::Level::Warn,
       "log/error.log"},
      {"unknown level word silences",
       "[log]\nmode = ['file']\nlevel = 'Error'",
       false,
       "Warnings",
       {"file"},
       log::Level::None,
       "log/error.log"},
      {"mode as a comma list",
       "[log]\nmode = 'file,console'\nlevel = 'debug'",
       false,
       "",
       {"file", "console"},
       log::Level::Debug,
       "log/error.log"},
      {"file name without a dot",
       "[log]\nmode = ['file']\n[log.file]\nfile_name = 'trace'",
       false,
       "",
       {"file"},
       log::Level::Error,
       "log/trace"},
      {"file name is cleaned",
       "[log]\nmode = ['file']\n[log.file]\nfile_name = './x/../y.log'",
       false,
       "",
       {"file"},
       log::Level::Error,
       "log/y.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalOutput = c.terminal;
    LevelOverride = c.override;
    auto err = apply(c.table + "\n");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Logging().Mode, c.mode);
    EXPECT_EQ(log::GetLevel(), c.level);
    EXPECT_EQ(Logging().File.FilePath, path(c.filePath));
  }
}

TEST_F(SetLoggerTest, FailuresAndEmptyModeKeepTheLoggerAsItWas) {
  struct Case {
    const char* name;
    std::string table;
    std::string override;
    std::string err;
  };
  const Case cases[] = {
      {"unknown mode", "[log]\nmode = ['file', 'syslog']\n", "", "log mode syslog, does not exist"},
      {"wrong shape", "[log]\nlevel = ['Info']\n", "",
       "cannot unmarshal log: 'log.level' expected a text, got list"},
      {"empty mode, even with a level", "[log]\nmode = []\nlevel = 'Trace'\n", "Debug", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto capture = std::make_shared<Capture>();
    log::SetOutputs({capture});
    log::SetLevel(log::Level::Error);
    LevelOverride = c.override;
    auto err = apply(c.table);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.err);
    }
    EXPECT_EQ(log::GetLevel(), log::Level::Error);
    log::Error().Msg("still here");
    log::Info().Msg("still filtered");
    EXPECT_EQ(capture->Messages(), std::vector<std::string>{"still here"});
    EXPECT_FALSE(fs::exists(path("log/error." + log::LocalDate() + ".log")));
  }
}

TEST(InitLoggerTest, StartsAtErrorLevel) {
  log::SetLevel(log::Level::Trace);
  initLogger();
  EXPECT_EQ(log::GetLevel(), log::Level::Error);
  log::SetOutputs({});
}

}  // namespace
}  // namespace config
