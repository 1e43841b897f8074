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
#include "tests/support/system_text.h"
#include "tests/support/temp_dir.h"

namespace platform::log::testing {

class FileOutputTest : public ::testing::Test {
 protected:
  static platform::log::Entry entry(std::string_view msg) {
    platform::log::Entry e;
    e.level = platform::log::Level::Error;
    e.timeNs = 1685702964LL * 1000000000;
    e.task = 1;
    e.message = msg;
    return e;
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // An old log file with a given age, as earlier runs leave them.
  void touchOld(const std::string& name, int ageSeconds) {
    auto p = std::filesystem::path(dir_) / name;
    std::ofstream(p) << "old\n";
    std::error_code ec;
    std::filesystem::last_write_time(
        p, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(ageSeconds), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      out.insert(e.path().filename().string());
    return out;
  }

  // The link beside the log file names the dated file where the system makes links; elsewhere it
  // is only attempted, and must leave nothing in its place.
  void expectLink(const std::string& name, const std::string& target) const {
    const std::string at = dir_ + "/" + name;
    if (linkable_) {
      EXPECT_EQ(testsupport::LinkTarget(at), target) << at;
    } else {
      EXPECT_FALSE(std::filesystem::exists(at)) << at;
    }
  }

  // names, with the link where the system makes links.
  std::set<std::string> withLink(std::set<std::string> names, const std::string& link) const {
    if (linkable_) names.insert(link);
    return names;
  }

  testsupport::TempDir tmp_{"logtest"};
  std::string dir_ = tmp_.Path();
  // Probed once: whether links can be made here does not change during a run.
  const bool linkable_ = [this] {
    static const bool can = testsupport::CanMakeLinks(dir_);
    return can;
  }();
};

}  // namespace platform::log::testing
