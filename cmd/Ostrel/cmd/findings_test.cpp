#include "cmd/Ostrel/cmd/findings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "pkg/config/log.h"
#include "pkg/terminal/tty/settings.h"

namespace cmd {
namespace {

namespace tty = terminal::tty;
using Severity = SettingFinding::Severity;

constexpr const char* kDefaults = "embedded:default/conf/app.toml";
constexpr const char* kSite = "/etc/site/app.toml";

// The compiled-in defaults with the given custom files over them, as loadConfig stacks them.
class Findings : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { config::LevelOverride.clear(); }

  void reset() {
    config::LevelOverride.clear();
    config::TerminalOutput = false;
    layers_.clear();
    const auto embedded = configs::SettingsLayers();
    ASSERT_FALSE(embedded[0].err);
    add("defaults", kDefaults, std::string(embedded[0].data));
  }

  void add(const std::string& name, const std::string& file, const std::string& text) {
    config::Layer l;
    l.name = name;
    l.file = file;
    l.text = text;
    layers_.push_back(l);
    auto err = layers_.size() == 1 ? settings_.Read(text) : settings_.Merge(text);
    ASSERT_FALSE(err) << err.Text();
  }

  std::vector<SettingFinding> find(
      const std::optional<std::vector<PresentPort>>& ports = rolePorts()) {
    return SettingFindings(settings_, layers_, ports);
  }
  std::vector<SettingFinding> only(
      Severity severity, const std::optional<std::vector<PresentPort>>& ports = rolePorts()) {
    std::vector<SettingFinding> out;
    for (auto& f : find(ports)) {
      if (f.severity == severity) out.push_back(f);
    }
    return out;
  }

  // Both default roles plugged in.
  static std::vector<PresentPort> rolePorts() {
    return {{tty::kEntryReaderID, {"/dev/ttyUSB0", "", "", ""}},
            {tty::kExitReaderID, {"/dev/ttyUSB1", "", "", ""}}};
  }

  platform::toml::Loader settings_;
  std::vector<config::Layer> layers_;
};

// Every value run logs as an error and replaces, and every level that silences it: key, where the
// value was written and what run does instead.
TEST_F(Findings, ValuesRunReplacesOrThatSilenceIt) {
  struct Want {
    std::string key;
    std::string where;  // kSite:<line>
    std::string value;
    std::string outcome;
  };
  struct Case {
    const char* name;
    std::string site;
    std::vector<Want> want;
    std::string levelFlag = {};
  };
  const std::string site = kSite;
  const Case cases[] = {
      {"sound values, any case and loose types",
       "[LOG]\nLevel = 'Warning'\n[readers]\nnaming = 'by-path'\n[terminal]\nreport_details = "
       "'true'\n[offline]\ngrant_ttl = '1h30m'\nmax_codes = '25'\n[observe]\nlisten = "
       "'127.0.0.1:9464'\n",
       {}},
      {"unknown level word",
       "[log]\nlevel = 'Information'\n",
       {{"log.level", site + ":2", "\"Information\"", "run logs nothing"}}},
      {"empty level",
       "\n[log]\nlevel = ''\n",
       {{"log.level", site + ":3", "\"\"", "run logs nothing"}}},
      {"unknown level without outputs: the start-up logger stays",
       "[log]\nmode = []\nlevel = 'Information'\n",
       {}},
      {"unknown level from the flag",
       "[log]\nlevel = 'Info'\n",
       {{"log.level", "--level", "\"Verbose\"", "run logs nothing"}},
       "Verbose"},
      {"a good level from the flag over a bad one", "[log]\nlevel = 'Information'\n", {}, "Debug"},
      {"unknown naming",
       "[readers]\nnaming = 'by-serial'\n",
       {{"readers.naming", site + ":2", "\"by-serial\"", "run uses \"device\""}}},
      {"one reader for both roles",
       "[readers]\nentry = '/dev/ttyUSB0'\nexit = '/dev/ttyUSB0'\n",
       {{"readers.exit", site + ":3", "\"/dev/ttyUSB0\"", "run serves no reader"}}},
      {"empty serial number",
       "[terminal]\nserial_number = ''\n",
       {{"terminal.serial_number", site + ":2", "\"\"", "run uses \"1234567890\""}}},
      {"serial number not a text",
       "[terminal]\nserial_number = [1, 2]\n",
       {{"terminal.serial_number", site + ":2", "[1, 2]", "run uses \"1234567890\""}}},
      {"report_details not a boolean",
       "[terminal]\nreport_details = 'yes'\n",
       {{"terminal.report_details", site + ":2", "\"yes\"", "run uses false"}}},
      {"grant_ttl in words",
       "[offline]\ngrant_ttl = '10 minutes'\n",
       {{"offline.grant_ttl", site + ":2", "\"10 minutes\"", "run uses 0s (off)"}}},
      {"grant_ttl a bare number",
       "[offline]\ngrant_ttl = 600\n",
       {{"offline.grant_ttl", site + ":2", "600", "run uses 0s (off)"}}},
      {"max_codes too small",
       "[offline]\nmax_codes = 0\n",
       {{"offline.max_codes", site + ":2", "0", "run uses 10000"}}},
      {"max_codes not a number",
       "[offline]\nmax_codes = 'many'\n",
       {{"offline.max_codes", site + ":2", "\"many\"", "run uses 10000"}}},
      {"listen without a port",
       "[observe]\nlisten = '9464'\n",
       {{"observe.listen", site + ":2", "\"9464\"", "run serves no /health nor /metrics"}}},
      {"listen on no port",
       "[observe]\nlisten = 'localhost:99999'\n",
       {{"observe.listen", site + ":2", "\"localhost:99999\"",
         "run serves no /health nor /metrics"}}},
      {"several at once, each with its own line",
       "[offline]\ngrant_ttl = 'soon'\n[log]\nlevel = 'loud'\n[terminal]\nreport_details = "
       "[true]\n",
       {{"log.level", site + ":4", "\"loud\"", "run logs nothing"},
        {"terminal.report_details", site + ":6", "[true]", "run uses false"},
        {"offline.grant_ttl", site + ":2", "\"soon\"", "run uses 0s (off)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    config::LevelOverride = c.levelFlag;
    add("--config", kSite, c.site);
    auto got = only(Severity::Error);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, c.want[i].key);
      EXPECT_EQ(got[i].where, c.want[i].where);
      EXPECT_EQ(got[i].value, c.want[i].value);
      EXPECT_EQ(got[i].outcome, c.want[i].outcome);
      EXPECT_FALSE(got[i].problem.empty());
      EXPECT_EQ(got[i].Text(), "finding error " + c.want[i].where + ": " + c.want[i].key + " = " +
                                   c.want[i].value + ": " + got[i].problem + "; " +
                                   c.want[i].outcome);
    }
  }
}

// The line is that of the layer whose value is in force: a bad value a higher file replaces is no
// finding, one a higher file leaves alone is reported where it was written.
TEST_F(Findings, WhereTheValueInForceWasWritten) {
  add("config folder", "/etc/site/app.toml", "[offline]\ngrant_ttl = 'soon'\nmax_codes = -1\n");
  add("--config", "/tmp/extra.toml", "# extra\n[offline]\ngrant_ttl = '5m'\n");
  auto got = only(Severity::Error);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, "offline.max_codes");
  EXPECT_EQ(got[0].where, "/etc/site/app.toml:3");
  EXPECT_EQ(got[0].Text(),
            "finding error /etc/site/app.toml:3: offline.max_codes = -1: -1 is too small; it takes "
            "a whole number of codes, at least 1; run uses 10000");
}

// Settings run uses as they are but that are likely slips: a role no port present now has, and the
// shipped serial number. Neither is an error.
TEST_F(Findings, Warnings) {
  struct Want {
    std::string key;
    std::string where;
    std::string outcome;
  };
  struct Case {
    const char* name;
    std::string site;  // empty: no custom file
    std::optional<std::vector<PresentPort>> ports;
    std::vector<Want> want;
  };
  const std::string unplugged = "run serves it only if it is plugged in before the start";
  const std::string serialOutcome = "run gives it in every request and heartbeat";
  const std::vector<PresentPort> byName = {
      {"id-0", {"/dev/ttyUSB0", "/dev/serial/by-path/p0", "", ""}},
      {"id-1", {"/dev/ttyUSB1", "", "", ""}}};
  // The line of the shipped serial number in the compiled-in defaults.
  const std::string shipped(configs::SettingsLayers()[0].data);
  const size_t at = shipped.find("\nserial_number");
  ASSERT_NE(at, std::string::npos);
  const std::string shippedLine =
      std::to_string(std::count(shipped.begin(), shipped.begin() + at + 1, '\n') + 1);
  const Case cases[] = {
      {"shipped serial number, both readers there",
       "",
       rolePorts(),
       {{"terminal.serial_number", std::string(kDefaults) + ":" + shippedLine, serialOutcome}}},
      {"the shipped serial number written out",
       "[terminal]\nserial_number = '1234567890'\n",
       rolePorts(),
       {{"terminal.serial_number", std::string(kSite) + ":2", serialOutcome}}},
      {"a serial number of the site's own, no port at all",
       "[terminal]\nserial_number = 'T-17'\n",
       std::vector<PresentPort>{},
       {{"readers.entry", "(built-in)", unplugged}, {"readers.exit", "(built-in)", unplugged}}},
      {"roles by port name, one plugged in",
       "[terminal]\nserial_number = 'T-17'\n[readers]\nentry = '/dev/serial/by-path/p0'\n"
       "exit = '/dev/ttyUSB7'\n",
       byName,
       {{"readers.exit", std::string(kSite) + ":5", unplugged}}},
      {"an identity in capitals is the same identity",
       "[terminal]\nserial_number = 'T-17'\n[readers]\nentry = "
       "'9A58E45B-620B-52D6-A3C9-927E7B08FE8F'\n",
       rolePorts(),
       {}},
      {"hot-plug takes a reader up later",
       "[terminal]\nserial_number = 'T-17'\n[readers]\nhotplug = true\nexit = 'gone'\n",
       rolePorts(),
       {{"readers.exit", std::string(kSite) + ":5",
         "run takes the reader up when it is plugged in"}}},
      {"ports not listed: no role is judged",
       "[terminal]\nserial_number = 'T-17'\n",
       std::nullopt,
       {}},
      {"an empty serial number is an error, not also a warning",
       "[terminal]\nserial_number = ''\n",
       rolePorts(),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (!c.site.empty()) add("--config", kSite, c.site);
    auto got = only(Severity::Warning, c.ports);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, c.want[i].key);
      EXPECT_EQ(got[i].where, c.want[i].where);
      EXPECT_EQ(got[i].outcome, c.want[i].outcome);
      EXPECT_TRUE(got[i].Text().starts_with("finding warning " + c.want[i].where + ": " +
                                            c.want[i].key + " = "))
          << got[i].Text();
    }
  }
}

}  // namespace
}  // namespace cmd
