// The fixture shared by the request tests of every system: the log captured at debug level, the
// events server's address pointed at a loopback server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "model/testing/zone.h"
#include "pkg/client/requests.h"
#include "pkg/config/testing/network.h"
#include "platform/log/log.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"

namespace client::testing {

using namespace std::chrono_literals;

inline Client fastClient(std::chrono::milliseconds total = 5000ms) {
  Client c = NewClient();
  c.connectTimeout = 1000ms;
  c.totalTimeout = total;
  return c;
}

class Requests : public ::testing::Test {
 protected:
  void SetUp() override {
    oldLevel_ = platform::log::GetLevel();
    platform::log::SetLevel(platform::log::Level::Debug);
    platform::log::SetOutputs({logs_});
  }
  void TearDown() override {
    platform::log::SetOutputs({});
    platform::log::SetLevel(oldLevel_);
    config::testing::SetServerAddress({});
  }
  static void point(const testsupport::HttpServer& srv) {
    config::testing::SetServerAddress({"127.0.0.1", srv.Port()});
  }

  // The debug entries' messages: the requests and answers, without the other levels' entries.
  std::vector<std::string> debugMessages() const {
    std::vector<std::string> out;
    for (const auto& e : logs_->Entries())
      if (e.level == platform::log::Level::Debug) out.push_back(e.message);
    return out;
  }

  model::testing::ScopedZone zone_{model::testing::kPlusTwo};
  std::shared_ptr<testsupport::LogCapture> logs_ = std::make_shared<testsupport::LogCapture>();
  platform::log::Level oldLevel_ = platform::log::Level::Info;
};

}  // namespace client::testing
