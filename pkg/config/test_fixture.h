// A temporary folder that is also the working folder, and a --config file there that moves every
// folder of the program into it, so that tests touch nothing outside.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/config/config.h"
#include "pkg/config/log.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace config::testing {

using Capture = testsupport::LogCapture;

class TempConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    TerminalOutput = false;
    LevelOverride.clear();
  }
  void TearDown() override { std::filesystem::current_path(oldCwd_); }

  std::string path(const std::string& rel) const { return tmp_.Path() + "/" + rel; }

  std::string write(const std::string& rel, const std::string& text) {
    std::ofstream(path(rel), std::ios::binary) << text;
    return path(rel);
  }

  // The folders table pointing into the temporary folder, and a logging table that writes
  // nowhere, then extra.
  std::string customConfig(const std::string& extra, const std::string& name = "custom.toml") {
    std::string text = "[" + std::string(PathTableKey()) + "]\nconfig = '" + path("etc") +
                       "'\nsslCert = '" + path("ssl/certs") + "'\nsslKey = '" +
                       path("ssl/private") + "'\nlog = '" + path("log") + "'\ndata = '" +
                       path("data") + "'\n" + extra;
    return write(name, text);
  }

  testsupport::TempDir tmp_{"config_test"};
  std::filesystem::path dir_ = tmp_.Path();
  std::filesystem::path oldCwd_;
};

}  // namespace config::testing
