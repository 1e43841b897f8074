// The local API's server on a loopback port of its own for the length of a test, its entries
// captured.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <tuple>

#include "pkg/server/server.h"
#include "platform/log/log.h"
#include "tests/support/log_capture.h"

namespace server::testing {

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs = std::make_shared<testsupport::LogCapture>();
    platform::log::SetOutputs({logs});
    platform::log::SetLevel(platform::log::Level::Debug);
  }
  void TearDown() override {
    cancel();
    if (running.valid()) {
      auto err = running.get();
      EXPECT_FALSE(err) << err.Text();
    }
    platform::log::SetOutputs({});
    platform::log::SetLevel(platform::log::Level::Error);
  }
  // token: the bearer token every request must carry; empty: none.
  void Start(platform::http::Router router, std::string token = "") {
    std::promise<std::string> bound;
    Options o;
    o.host = "127.0.0.1";
    o.port = "0";
    o.token = std::move(token);
    o.listening = [&bound](const std::string& a) { bound.set_value(a); };
    auto f = bound.get_future();
    running = std::async(std::launch::async, [o, ctx = ctx, r = std::move(router)]() mutable {
      return server::Run(ctx, std::move(r), o);
    });
    addr = f.get();
    logs->Take();  // the listen entry
  }

  std::shared_ptr<testsupport::LogCapture> logs;
  platform::context::Context ctx;
  platform::context::CancelFunc cancel;
  std::future<platform::errors::Error> running;
  std::string addr;

 public:
  ApiTest() {
    std::tie(ctx, cancel) = platform::context::WithCancel(platform::context::Background());
  }
};

}  // namespace server::testing
