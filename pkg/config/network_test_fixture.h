// A configuration folder of the test's own for the server-address updates, and standard output
// captured while an update prints the new address.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Quorix/model/network.pb.h"
#include "pkg/config/config.h"
#include "pkg/config/network.h"
#include "pkg/config/test_fixture.h"

namespace config::testing {

// Standard output redirected into a temporary file while it lives; Text() ends the redirection.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StdoutCapture() { Text(); }

  std::string Text() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
      std::rewind(file_);
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
      std::fclose(file_);
    }
    return text_;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Quorix::model::Network network(const std::string& ip, std::uint32_t port) {
  Quorix::model::Network n;
  n.set_ip(ip);
  n.set_port(port);
  // Fields SetServer must not look at.
  n.set_server("203.0.113.9");
  n.set_server_port(1);
  return n;
}

class NetworkTest : public TempConfig {
 protected:
  void SetUp() override {
    TempConfig::SetUp();
    custom_ = customConfig("");
    ASSERT_FALSE(loadConfig(custom_));
    ASSERT_EQ(Paths().Config, path("etc"));
  }

  std::string appToml() const { return path("etc/app.toml"); }

  // Sets the address through start-up decoding, leaving the custom file as it is.
  void resetAddress(const std::string& ip, std::uint32_t port) {
    std::string f = customConfig(
        "[server]\nip = '" + ip + "'\nport = " + std::to_string(port) + "\n", "reset.toml");
    ASSERT_FALSE(loadConfig(f));
    ASSERT_FALSE(getServer());
    ASSERT_EQ(GetServerAddress().Ip, ip);
  }

  void setAddress(const std::string& ip, std::uint32_t port) {
    auto n = network(ip, port);
    StdoutCapture quiet;
    ASSERT_FALSE(SetServer(&n));
  }

  // Files in the configuration folder: no temporary file may be left behind.
  std::vector<std::string> configFolder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path("etc"))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string custom_;
};

}  // namespace config::testing
