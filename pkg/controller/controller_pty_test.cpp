// Controller tests whose readers are pseudo-terminals, on every system.
#include "pkg/controller/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/testing/network.h"
#include "pkg/controller/controller_test.h"
#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/identity.h"
#include "pkg/terminal/tty/manager.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty.h"

namespace controller {

namespace errors = platform::errors;
namespace devices = Quorix::devices;
namespace gpio = terminal::gpio;
namespace log = platform::log;
namespace tty = terminal::tty;

namespace {

using namespace testing;

TEST_F(ControllerTest, GrantRunsTheSequenceForEitherOutput) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  for (const char* output : {"1", "2"}) {
    SCOPED_TRACE(output);
    capture_->Clear();
    Answer(answerWith(output));
    testsupport::Pty pty;
    Loop loop(pty.Name(), 1, options_);
    Scan(pty, "CARD-7");
    ASSERT_TRUE(WaitFor("Enter Confirm Done"));
    ASSERT_TRUE(WaitFor("Set pin 66 inactive\n"));
    ASSERT_TRUE(WaitFor("Set pin 71 inactive\n"));

    auto seq = Slice("QR: CARD-7", "Enter Confirm Done");
    // The pulse tasks write the switch-offs on their own; the loop's order is what is fixed.
    std::erase_if(seq, [](const std::string& m) { return m.ends_with("inactive\n"); });
    // The client's own debug entry of the answer comes before the loop's.
    ASSERT_EQ(seq.size(), 12u) << ::testing::PrintToString(seq);
    EXPECT_TRUE(seq[1].starts_with("Response: {")) << seq[1];
    EXPECT_EQ(seq[2], "Access: " + seq[1].substr(10));
    EXPECT_NE(seq[2].find("Output:\"" + std::string(output) + "\""), std::string::npos) << seq[2];
    seq.erase(seq.begin() + 1, seq.begin() + 3);
    // The audit entry of the grant comes before the doors open.
    EXPECT_EQ(seq, (std::vector<std::string>{"QR: CARD-7", "access", "Enter", "Set pin 66 active\n",
                                             "Enter Activated", "Sensor Read", "Sensor Readed: 1",
                                             "Enter Confirm", "Set pin 71 active\n",
                                             "Enter Confirm Done"}));
    // The passage cut the enter pulse short: it ended before the confirmation did.
    EXPECT_LT(When("Set pin 66 inactive\n"), When("Enter Confirm Done"));
    EXPECT_GE(When("Enter Confirm Done") - When("Enter Confirm"), options_.durations.confirmPulse);
  }
  auto sent = AccessRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (std::pair<std::string, int>{"CARD-7", 1}));
}

TEST_F(ControllerTest, NoPassageKeepsTheEnterOutputOnForItsWindow) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  testsupport::Pty pty;
  Loop loop(pty.Name(), 1, options_, std::make_shared<QuietSensor>());
  Scan(pty, "CARD-8");
  ASSERT_TRUE(WaitFor("Set pin 66 inactive\n"));
  ASSERT_TRUE(WaitFor("Sensor Readed: 0"));
  EXPECT_EQ(Count("Enter Confirm"), 0u);
  EXPECT_EQ(Count("Set pin 71 active\n"), 0u);
  EXPECT_GE(When("Set pin 66 inactive\n") - When("Set pin 66 active\n"),
            options_.durations.enterWindow - kSlack);
}

TEST_F(ControllerTest, AGrantWhoseDoorCannotOpenSaysSoAndGoesNoFurther) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  testsupport::Pty pty;
  Loop loop(pty.Name(), 1, options_, nullptr, std::make_shared<DeadOutput>());
  Scan(pty, "CARD-9");
  ASSERT_TRUE(WaitFor("can't open the door"));
  // The next code is served: the loop went back to its reader.
  Scan(pty, "CARD-10");
  ASSERT_TRUE(WaitFor("QR: CARD-10"));
  EXPECT_EQ(Count("Enter Activated"), 0u);
  EXPECT_EQ(Count("Sensor Read"), 0u);
  EXPECT_EQ(Count("Set pin 71 active\n"), 0u);
}

TEST_F(ControllerTest, AnswersWithoutAGrantSwitchNothing) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  struct Case {
    const char* name;
    std::string body;
    const char* logged;
  } cases[] = {
      {"no action", kNoAction, "no action"},
      {"output 3", answerWith("3"), "invalid inOut"},
      {"empty output", answerWith(""), "invalid inOut"},
      {"output with a blank", answerWith("1 "), "invalid inOut"},
  };
  testsupport::Pty pty;
  Loop loop(pty.Name(), 1, options_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    Answer(c.body);
    Scan(pty, "X");
    ASSERT_TRUE(WaitFor(c.logged));
    EXPECT_EQ(Count("Enter"), 0u);
    for (const auto& m : Messages()) EXPECT_FALSE(m.starts_with("Set pin")) << m;
    for (const auto& e : capture_->Entries())
      if (e.message == c.logged) {
        EXPECT_EQ(e.level, log::Level::Error);
      }
  }
}

TEST_F(ControllerTest, ReleaseCodePulsesTheSignalWithoutAsking) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  testsupport::Pty pty;
  Loop loop(pty.Name(), 1, options_);
  Scan(pty, kReleaseCode);
  ASSERT_TRUE(WaitFor("Set pin 54 inactive\n"));
  EXPECT_EQ(
      Slice("Antipassback", "Antipassback Activated"),
      (std::vector<std::string>{"Antipassback", "Set pin 54 active\n", "Antipassback Activated"}));
  EXPECT_GE(When("Set pin 54 inactive\n") - When("Set pin 54 active\n"),
            options_.durations.releasePulse - kSlack);
  EXPECT_TRUE(AccessRequests().empty());

  // Only the exact nine bytes release: near misses are ordinary codes.
  size_t served = 0;
  for (const char* code : {"#fycomfw#", "#FYCOMFW#x", " #FYCOMFW#"}) {
    Scan(pty, code);
    ASSERT_TRUE(WaitFor(std::string("QR: ") + code));
    ASSERT_TRUE(WaitFor("Enter Confirm Done", ++served));
  }
  auto sent = AccessRequests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, "#fycomfw#");
  EXPECT_EQ(sent[1].first, "#FYCOMFW#x");
  EXPECT_EQ(Count("Antipassback"), 1u);
}

TEST_F(ControllerTest, DirectionOfTheRequest) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  struct Case {
    int loopDirection;
    int sent;
  } cases[] = {{1, 1}, {2, 2}, {0, 1}, {7, 1}};
  Answer(kNoAction);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loopDirection);
    capture_->Clear();
    const size_t before = AccessRequests().size();
    testsupport::Pty pty;
    Loop loop(pty.Name(), c.loopDirection, options_);
    Scan(pty, "D");
    ASSERT_TRUE(WaitFor("no action"));
    auto sent = AccessRequests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().second, c.sent);
  }
}

TEST_F(ControllerTest, FailedRequestsServeTheNextCodeAtOnce) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  // A pause after a request error would hold the next code far longer than Scan keeps sending it.
  options_.durations.capturePause = 1h;
  struct Case {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"server error", 500, "oops"},
      {"garbage", 200, "<html>"},
      {"unknown key", 200, R"({"action":{"output":"1"},"extra":1})"},
      {"empty body", 200, ""},
  };
  testsupport::Pty pty;
  Loop loop(pty.Name(), 1, options_);
  size_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.body, c.status);
    Scan(pty, c.name);
    ASSERT_TRUE(WaitFor("can't request access", ++failures));
  }
  EXPECT_EQ(Count("Enter"), 0u);
  for (const auto& e : capture_->Entries())
    if (e.message == "can't request access") {
      EXPECT_TRUE(e.Has("error"));
    }

  // A server that is down altogether.
  {
    testsupport::HttpServer gone(
        [](const testsupport::Request&) { return testsupport::Response{}; });
    config::testing::SetServerAddress({"127.0.0.1", gone.Port()});
  }
  Scan(pty, "down");
  ASSERT_TRUE(WaitFor("can't request access", ++failures));
  config::testing::SetServerAddress({"127.0.0.1", server_.Port()});
  Answer(kGrant1);
  Scan(pty, "back");
  EXPECT_TRUE(WaitFor("Enter Confirm Done"));
}

TEST_F(StartTest, StartFailures) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  testsupport::Pty exitPty;
  const std::string missing = "/dev/ostrel-no-such-reader";
  struct Case {
    const char* name;
    bool pinsFail;
    std::vector<std::string> ports;
    const char* logged;
  } cases[] = {
      {"no pins", true, {exitPty.Name()}, "can't open gpio"},
      // The listed path does not resolve, so give the manager a port that cannot be opened.
      {"entry cannot be opened", false, {}, "can't open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    auto o = Roles(tty::ReaderID(missing), tty::ReaderID(exitPty.Name()));
    if (c.pinsFail) {
      o.pins = [] { return errors::Result<gpio::Manager*>(errors::Fail(errors::New("no chip"))); };
      o.readers = Readers(c.ports);
    } else {
      auto m = std::make_shared<
          tty::manager>([&]() -> errors::Result<std::vector<platform::serial::PortDetails>> {
        return std::vector<platform::serial::PortDetails>{port_(missing), port_(exitPty.Name())};
      });
      o.readers = [m] { return m.get(); };
    }
    controler ctl(o);
    auto err = ctl.Start();
    ASSERT_TRUE(err);
    bool logged = false;
    for (const auto& e : capture_->Entries())
      if (e.message == c.logged) {
        logged = true;
        EXPECT_EQ(e.level, log::Level::Error);
        EXPECT_EQ(e.Field("error"), err.Text());
      }
    EXPECT_TRUE(logged);
    // Nothing is served after the failure: the exit reader later in the list got no loop.
    EXPECT_EQ(Count("Set pin 67 active\n"), 0u);
    // Without pins nothing is enumerated; with the entry failing, the exit reader is not looked at.
    EXPECT_EQ(Count("Found device: " + tty::ReaderID(exitPty.Name())), 0u);
  }
}

// Roles that cannot be served stop Start before any pin or reader is touched.
TEST_F(StartTest, RolesThatCannotBeServed) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  testsupport::Pty pty;
  const std::string id = tty::ReaderID(pty.Name());
  struct Case {
    const char* name;
    std::string settings;  // the [readers] table of the configuration
    const char* logged;
    const char* error;
  } cases[] = {
      {"unreadable settings", "[readers]\nentry = [1, 2]\n", "can't read reader settings",
       "could not read reader settings: "},
      {"one reader for both roles", "[readers]\nentry = '" + id + "'\nexit = '" + id + "'\n",
       "can't assign reader roles", "entry and exit are the same reader "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture_->Clear();
    config::Settings().Reset();
    ASSERT_FALSE(config::Settings().Read(c.settings));
    Options o;  // roles from the configuration
    o.loop = options_;
    o.readers = Readers({pty.Name()});
    controler ctl(o);
    auto err = ctl.Start();
    config::Settings().Reset();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
    std::vector<Logged> logged;
    for (const auto& e : capture_->Entries())
      if (e.message == c.logged) logged.push_back(e);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, log::Level::Error);
    EXPECT_EQ(logged[0].Field("error"), err.Text());
    EXPECT_EQ(Count("Device Ready"), 0u);
    EXPECT_EQ(Count("Found device: " + id), 0u);
  }
}

// A reader that takes a moment before each capture, as a loop does between its check of the
// controller's life and its next capture.
class LateReader : public tty::device {
 public:
  using tty::device::device;
  errors::Result<std::vector<Quorix::model::Image>> Capture() override {
    std::this_thread::sleep_for(30ms);
    return tty::device::Capture();
  }
};

class OneReader : public devices::Manager {
 public:
  explicit OneReader(devices::DevicePtr reader) : reader_(std::move(reader)) {}
  int Count() override { return 1; }
  errors::Result<std::vector<devices::DevicePtr>> Devices() override {
    return std::vector<devices::DevicePtr>{reader_};
  }

 private:
  devices::DevicePtr reader_;
};

// Closing the reader once is not enough when the loop reopens it on its way back to capture.
// A port whose identity matches neither role is left alone, but says once which identity it has:
// the one an operator would have to put in the settings.
TEST_F(StartTest, AReaderWithoutARoleIsNamedOnce) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  testsupport::Pty other;
  if (other.Name().empty()) GTEST_SKIP() << "the pseudo-terminal could not be made";
  const std::string id = tty::ReaderID(other.Name());
  auto o = Roles(tty::kEntryReaderID, tty::kExitReaderID);
  o.readers = Readers({other.Name()});
  controler ctl(o);
  ASSERT_FALSE(ctl.Start());
  size_t named = 0;
  for (const auto& e : capture_->Entries()) {
    if (e.message != "reader without a role") continue;
    ++named;
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.Field("identity"), id);
    EXPECT_EQ(e.Field("port"), other.Name());
  }
  EXPECT_EQ(named, 1u);
}

TEST_F(StartTest, DestroyingEndsALoopOnItsWayBackToCapture) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  testsupport::Pty entry;
  OneReader readers(std::make_shared<LateReader>(port_(entry.Name())));
  auto o = Roles(tty::ReaderID(entry.Name()), tty::kExitReaderID);
  o.readers = [&readers] { return &readers; };
  auto c = std::make_unique<controler>(o);
  ASSERT_FALSE(c->Start());
  Scan(entry, "E-1");
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));  // the loop now heads back to its reader
  auto gone = std::async(std::launch::async, [&c] { c.reset(); });
  if (gone.wait_for(3s) != std::future_status::ready) {
    ADD_FAILURE() << "destroying the controller waits on a reader the loop reopened";
    entry.Unplug();  // the reopened read fails, so the test can end
  }
  gone.wait();
}

// The one run with the durations a door uses.
TEST_F(ControllerTest, GrantWithRealDurations) {
  if (NoLines()) GTEST_SKIP() << "no pseudo-terminal lines here";
  options_.durations = Durations{};
  testsupport::Pty pty;
  if (pty.Name().empty()) GTEST_SKIP() << "the pseudo-terminal could not be made";
  Loop loop(pty.Name(), 1, options_);
  Scan(pty, "REAL");
  ASSERT_TRUE(WaitFor("Enter Confirm Done", 1, 10s));
  ASSERT_TRUE(WaitFor("Set pin 71 inactive\n"));
  const auto confirm = When("Enter Confirm Done") - When("Enter Confirm");
  EXPECT_GE(confirm, 2s);
  // The passage cut the 4 s enter pulse short, before the confirmation ended.
  EXPECT_LT(When("Set pin 66 inactive\n"), When("Enter Confirm Done"));
}

}  // namespace
}  // namespace controller
