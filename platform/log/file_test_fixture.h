// A temporary log folder and helpers for the file output's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/log/outputs.h"
#include "tests/support/temp_dir.h"

namespace platform::log::testing {

namespace fs = std::filesystem;
namespace log = platform::log;

class FileOutputTest : public ::testing::Test {
 protected:
  static log::Entry entry(std::string_view msg) {
    log::Entry e;
    e.level = log::Level::Error;
    e.timeNs = 1685702964LL * 1000000000;
    e.task = 1;
    e.message = msg;
    return e;
  }

  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // An old log file with a given age, as earlier runs leave them.
  void touchOld(const std::string& name, int ageSeconds) {
    auto p = fs::path(dir_) / name;
    std::ofstream(p) << "old\n";
    std::error_code ec;
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  testsupport::TempDir tmp_{"logtest"};
  std::string dir_ = tmp_.Path();
};

}  // namespace platform::log::testing
