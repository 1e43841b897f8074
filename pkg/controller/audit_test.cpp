// The audit entries of the access loops, with readers on pseudo-terminals.
#include "pkg/controller/audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/config/testing/network.h"
#include "pkg/controller/controller.h"
#include "pkg/controller/controller_test.h"
#include "pkg/controller/mask.h"
#include "tests/support/pty.h"

namespace controller {

namespace log = platform::log;

namespace {

using namespace testing;

TEST(MaskCode, HidesAllButTheLastFour) {
  struct Case {
    std::string code, want;
  } cases[] = {
      {"ABCDEF1234", "******1234"}, {"12345", "*2345"}, {"1234", "****"}, {"abc", "***"}, {"", ""},
      {"#FYCOMFW#", "*****MFW#"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskCode(c.code), c.want) << c.code;
}

TEST(UserName, OfTheAnswer) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> user;
    std::string want;
  } cases[] = {
      {"no user", std::nullopt, ""},
      {"name and surname", std::pair{"Ann", "Lee"}, "Ann Lee"},
      {"name only", std::pair{"Ann", ""}, "Ann"},
      {"surname only", std::pair{"", "Lee"}, "Lee"},
      {"user without a name", std::pair{"", ""}, ""},
  };
  for (const auto& c : cases) {
    model::AccessResponse a;
    if (c.user) {
      a.User.emplace();
      a.User->set_name(c.user->first);
      a.User->set_surname(c.user->second);
    }
    EXPECT_EQ(UserName(a), c.want) << c.name;
  }
}

// The server's answers, slowed so that the entry's latency can be told from nothing.
constexpr auto kServerDelay = 60ms;

TEST_F(ControllerTest, OneAuditEntryPerDecision) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  options_.durations.capturePause = 1h;  // no failed capture is expected

  struct Case {
    const char* name;
    int direction;
    std::string code;
    int status;
    std::string body;
    // role, direction, decision, user (if any), latency (if any), code: in this order.
    std::vector<std::string> keys;
    std::string decision;
    std::string user;
    std::string masked;
  } cases[] = {
      {"granted with a user",
       1,
       "ABCDEF1234",
       200,
       R"({"user":{"name":"Ann","surname":"Lee"},"action":{"output":"1"}})",
       {"role", "direction", "decision", "user", "latency", "code"},
       "granted",
       "Ann Lee",
       "******1234"},
      {"granted at the exit",
       2,
       "EXIT-0042",
       200,
       answerWith("2"),
       {"role", "direction", "decision", "latency", "code"},
       "granted",
       "",
       "*****0042"},
      {"refused",
       1,
       "NOPE-9999",
       200,
       kNoAction,
       {"role", "direction", "decision", "latency", "code"},
       "refused",
       "",
       "*****9999"},
      {"refused, user named",
       2,
       "NOPE-8888",
       403,
       R"({"user":{"name":"Bob"},"message":"no"})",
       {"role", "direction", "decision", "user", "latency", "code"},
       "refused",
       "Bob",
       "*****8888"},
      {"invalid output",
       1,
       "ODD-7777",
       200,
       R"({"user":{"surname":"Lee"},"action":{"output":"3"}})",
       {"role", "direction", "decision", "user", "latency", "code"},
       "error",
       "Lee",
       "****7777"},
      {"answer that does not decode",
       1,
       "BAD-6666",
       500,
       "<html>",
       {"role", "direction", "decision", "latency", "code"},
       "error",
       "",
       "****6666"},
      {"short code",
       2,
       "ABC",
       200,
       kNoAction,
       {"role", "direction", "decision", "latency", "code"},
       "refused",
       "",
       "***"},
      {"release",
       1,
       kReleaseCode,
       200,
       "",
       {"role", "direction", "decision", "code"},
       "release",
       "",
       "*****MFW#"},
  };

  testsupport::Pty entryPty, exitPty;
  Loop entry(entryPty.Name(), 1, options_, std::make_shared<QuietSensor>());
  Loop exit(exitPty.Name(), 2, options_, std::make_shared<QuietSensor>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    server_.SetHandler([&c](const testsupport::Request&) {
      return testsupport::Response{.status = c.status, .body = c.body, .delay = kServerDelay};
    });
    Scan(c.direction == 2 ? exitPty : entryPty, c.code);
    ASSERT_TRUE(WaitFor("access"));

    std::vector<Logged> audits;
    for (const auto& e : capture_->Entries()) {
      if (e.message == "access") audits.push_back(e);
      // The whole code is written at the debug level only.
      if (e.level >= log::Level::Info && c.code.size() > 4) {
        EXPECT_EQ(e.json.find(c.code), std::string::npos) << e.json;
      }
    }
    ASSERT_EQ(audits.size(), 1u);
    const Logged& a = audits[0];
    EXPECT_EQ(a.level, log::Level::Info);
    EXPECT_EQ(a.Keys(), c.keys);
    EXPECT_EQ(a.Field("role"), c.direction == 2 ? "exit" : "entry");
    EXPECT_EQ(a.Field("direction"), std::to_string(c.direction));
    EXPECT_EQ(a.Field("decision"), c.decision);
    EXPECT_EQ(a.Field("user"), c.user);
    EXPECT_EQ(a.Field("code"), c.masked);
    if (const auto* latency = a.Find("latency")) {
      EXPECT_EQ(latency->kind, log::Field::Kind::Duration);
      EXPECT_GE(std::chrono::nanoseconds(latency->num), kServerDelay);
      EXPECT_LT(std::chrono::nanoseconds(latency->num), options_.client.totalTimeout);
    }
  }
}

TEST_F(ControllerTest, AuditEntryOfARequestThatCannotBeSent) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  {
    testsupport::HttpServer gone(
        [](const testsupport::Request&) { return testsupport::Response{}; });
    config::testing::SetServerAddress({"127.0.0.1", gone.Port()});
  }
  testsupport::Pty pty;
  Loop loop(pty.Name(), 2, options_);
  Scan(pty, "CARD-0001");
  ASSERT_TRUE(WaitFor("access"));
  for (const auto& e : capture_->Entries()) {
    if (e.message != "access") continue;
    EXPECT_EQ(e.Field("decision"), "error");
    EXPECT_EQ(e.Field("role"), "exit");
    EXPECT_TRUE(e.Has("latency"));
    EXPECT_FALSE(e.Has("user"));
    EXPECT_EQ(e.Field("code"), "*****0001");
  }
  EXPECT_EQ(Count("can't request access"), 1u);
}

// Heartbeats against a server that goes away and comes back, twice.
TEST_F(StartTest, HeartbeatFailuresAreLoggedOncePerRun) {
  std::atomic<bool> up{false};
  std::atomic<int> beats{0};
  server_.SetHandler([&](const testsupport::Request& r) {
    testsupport::Response resp{200, "ok"};
    if (r.target == "/api/v1/events/status") ++beats;
    // A body cut short fails the heartbeat as a server going down halfway would.
    if (!up) resp.truncate = true;
    return resp;
  });
  auto waitBeats = [&](int n) {
    const int target = beats + n;
    for (int i = 0; i < 1000 && beats < target; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(beats.load(), target);
  };

  Options o;
  o.loop = options_;
  o.loop.durations.heartbeat = 20ms;
  o.loop.client.totalTimeout = 100ms;
  {
    controler c(o);
    waitBeats(3);  // failing from the start
    up = true;
    waitBeats(3);
    up = false;
    waitBeats(3);
    up = true;
    waitBeats(2);
  }
  std::vector<std::string> seen;
  for (const auto& e : capture_->Entries()) {
    if (e.message == "heartbeats failing") {
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_NE(e.Field("error").find("can't send request"), std::string::npos) << e.json;
      seen.push_back("warn");
    } else if (e.message == "heartbeats succeed again") {
      EXPECT_EQ(e.level, log::Level::Info);
      seen.push_back("info");
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"warn", "info", "warn", "info"}));
}

}  // namespace
}  // namespace controller
