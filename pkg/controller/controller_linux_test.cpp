// Controller tests whose readers are pseudo-terminals.
#include "pkg/controller/controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/network.h"
#include "pkg/controller/controller_test.h"
#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/identity.h"
#include "pkg/terminal/tty/manager.h"
#include "pkg/terminal/tty/ports.h"
#include "pkg/terminal/tty/settings.h"
#include "platform/serial/testpty.h"
#include "platform/toml/loader.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"

namespace controller {
namespace {

using namespace test;
namespace fs = std::filesystem;

// A sensor that never sees a passage, as a door nobody walks through.
class QuietSensor : public gpio::Pin {
 public:
  errors::Error Blink(const context::Context&) override { return {}; }
  errors::Result<int> Listen(const context::Context& ctx) override {
    ctx.Wait();
    return 0;
  }
  errors::Result<int> Read() override { return 0; }
  errors::Error TurnOff() override { return {}; }
  errors::Error TurnOn() override { return {}; }
  errors::Error Write(int) override { return {}; }
};

// One access loop on a real reader and real pins, stopped at the end of the test.
class Loop {
 public:
  Loop(const std::string& port, int direction, const LoopOptions& options,
       std::shared_ptr<gpio::Pin> sensor = nullptr)
      : reader_(std::make_shared<tty::device>(port_(port))) {
    auto* pins = *gpio::New();
    std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
    EXPECT_FALSE(reader_->Open());
    auto enter = pins->AddOutput(direction == 2 ? kExitEnter : kEntryEnter);
    auto confirm = pins->AddOutput(direction == 2 ? kExitConfirm : kEntryConfirm);
    if (!sensor) sensor = pins->AddInput(kSensor);
    task_ = std::thread([=, this, ctx = ctx_] {
      EnableReaderOnline(ctx, std::make_shared<pkg::access::access>(), reader_,
                         pins->AddInput(kEntryInput), direction, enter, confirm, sensor,
                         pins->AddOutput(kSignal), options);
      ended_ = true;
    });
  }
  ~Loop() {
    cancel_();
    // A loop about to capture again reopens the reader: close until it has seen the end.
    while (!ended_) {
      (void)reader_->Close();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    task_.join();
  }
  bool Ended() const { return ended_; }

 private:
  std::shared_ptr<tty::device> reader_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::atomic<bool> ended_{false};
  std::thread task_;
};

TEST_F(ControllerTest, GrantRunsTheSequenceForEitherOutput) {
  for (const char* output : {"1", "2"}) {
    SCOPED_TRACE(output);
    capture_->Clear();
    Answer(answerWith(output));
    platform::serial::testing::Pty pty;
    Loop loop(pty.Name(), 1, options_);
    Scan(pty, "CARD-7");
    ASSERT_TRUE(WaitFor("Enter Confirm Done"));
    ASSERT_TRUE(WaitFor("Set pin 66 inactive\n"));
    ASSERT_TRUE(WaitFor("Set pin 71 inactive\n"));

    auto seq = Slice("QR: CARD-7", "Enter Confirm Done");
    // The pulse tasks write the switch-offs on their own; the loop's order is what is fixed.
    std::erase_if(seq, [](const std::string& m) { return m.ends_with("inactive\n"); });
    // The client's own debug entry of the answer comes before the loop's.
    ASSERT_EQ(seq.size(), 11u) << ::testing::PrintToString(seq);
    EXPECT_TRUE(seq[1].starts_with("Response: {")) << seq[1];
    EXPECT_EQ(seq[2], "Access: " + seq[1].substr(10));
    EXPECT_NE(seq[2].find("Output:\"" + std::string(output) + "\""), std::string::npos) << seq[2];
    seq.erase(seq.begin() + 1, seq.begin() + 3);
    EXPECT_EQ(seq, (std::vector<std::string>{"QR: CARD-7", "Enter", "Set pin 66 active\n",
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
  platform::serial::testing::Pty pty;
  Loop loop(pty.Name(), 1, options_, std::make_shared<QuietSensor>());
  Scan(pty, "CARD-8");
  ASSERT_TRUE(WaitFor("Set pin 66 inactive\n"));
  ASSERT_TRUE(WaitFor("Sensor Readed: 0"));
  EXPECT_EQ(Count("Enter Confirm"), 0u);
  EXPECT_EQ(Count("Set pin 71 active\n"), 0u);
  EXPECT_GE(When("Set pin 66 inactive\n") - When("Set pin 66 active\n"),
            options_.durations.enterWindow - kSlack);
}

TEST_F(ControllerTest, AnswersWithoutAGrantSwitchNothing) {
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
  platform::serial::testing::Pty pty;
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
  platform::serial::testing::Pty pty;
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
  struct Case {
    int loopDirection;
    int sent;
  } cases[] = {{1, 1}, {2, 2}, {0, 1}, {7, 1}};
  Answer(kNoAction);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loopDirection);
    capture_->Clear();
    const size_t before = AccessRequests().size();
    platform::serial::testing::Pty pty;
    Loop loop(pty.Name(), c.loopDirection, options_);
    Scan(pty, "D");
    ASSERT_TRUE(WaitFor("no action"));
    auto sent = AccessRequests();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().second, c.sent);
  }
}

TEST_F(ControllerTest, FailedRequestsServeTheNextCodeAtOnce) {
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
  platform::serial::testing::Pty pty;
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
    config::setServerAddressForTest({"127.0.0.1", gone.Port()});
  }
  Scan(pty, "down");
  ASSERT_TRUE(WaitFor("can't request access", ++failures));
  config::setServerAddressForTest({"127.0.0.1", server_.Port()});
  Answer(kGrant1);
  Scan(pty, "back");
  EXPECT_TRUE(WaitFor("Enter Confirm Done"));
}

TEST_F(ControllerTest, UnpluggedReaderPausesAndIsServedAgainUnderItsName) {
  options_.durations.capturePause = 200ms;
  auto dir = fs::temp_directory_path() / ("ostrel-ctl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto link = dir / "reader";
  auto pty = std::make_unique<platform::serial::testing::Pty>();
  fs::create_symlink(pty->Name(), link);

  Loop loop(link.string(), 1, options_);
  Scan(*pty, "before");
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  pty->CloseDevice();
  ASSERT_TRUE(WaitFor("can't capture", 2));
  EXPECT_GE(When("can't capture", 2) - When("can't capture", 1), options_.durations.capturePause);
  for (const auto& e : capture_->Entries())
    if (e.message == "can't capture") {
      EXPECT_TRUE(e.Has("error"));
    }

  // Plugged in again under the same name.
  auto again = std::make_unique<platform::serial::testing::Pty>();
  fs::remove(link);
  fs::create_symlink(again->Name(), link);
  pty.reset();
  const size_t done = Count("Enter Confirm Done");
  for (int i = 0; i < 100 && Count("Enter Confirm Done") == done; ++i) {
    again->Send("after\r\n");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(Count("Enter Confirm Done"), done);
  EXPECT_FALSE(loop.Ended());
  fs::remove_all(dir);
}

TEST_F(StartTest, EntryReaderIsServedAndStrangersAreLeftClosed) {
  platform::serial::testing::Pty entry, stranger;
  auto o = Roles(tty::ReaderID(entry.Name()), tty::kExitReaderID);
  o.readers = Readers({stranger.Name(), entry.Name()});
  controler c(o);
  ASSERT_FALSE(c.Start());
  auto m = Messages();
  auto ready = std::find(m.begin(), m.end(), "Device Ready");
  ASSERT_NE(ready, m.end());
  // The first pin switched once ready; the heartbeat sent at creation may log its answer between.
  auto next = std::find_if(ready + 1, m.end(),
                           [](const std::string& s) { return !s.starts_with("Response: "); });
  ASSERT_NE(next, m.end());
  EXPECT_EQ(*next, "Set pin 54 active\n");
  std::vector<std::string> found;
  for (const auto& s : m)
    if (s.starts_with("Found device: ")) found.push_back(s);
  EXPECT_EQ(found, (std::vector<std::string>{"Found device: " + tty::ReaderID(stranger.Name()),
                                             "Found device: " + tty::ReaderID(entry.Name())}));
  // The first reader is found once the readiness pulse is over.
  EXPECT_GE(When(found[0]) - When("Set pin 54 active\n"), o.loop.durations.readyPulse - kSlack);
  // The switch-off is the pulse task's own entry: it may come just before or just after.
  ASSERT_TRUE(WaitFor("Set pin 54 inactive\n"));

  auto devices = *manager_->Devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_FALSE(std::static_pointer_cast<tty::device>(devices[0])->Connected());
  EXPECT_TRUE(std::static_pointer_cast<tty::device>(devices[1])->Connected());

  Scan(entry, "E-1");
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  EXPECT_EQ(Count("Set pin 66 active\n"), 1u);
  EXPECT_EQ(AccessRequests().back(), (std::pair<std::string, int>{"E-1", 1}));
}

// The names of this process's threads, as top -H shows them.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(StartTest, ThreadsAreNamedAfterTheirTask) {
  platform::serial::testing::Pty entry, exitPty;
  auto o = Roles(tty::ReaderID(entry.Name()), tty::ReaderID(exitPty.Name()));
  o.readers = Readers({entry.Name(), exitPty.Name()});
  controler c(o);
  ASSERT_FALSE(c.Start());
  Scan(entry, "E-1");  // the loops run; a grant also started the timer of its pulses
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  auto names = ThreadNames();
  for (const char* want : {"heartbeat", "reader-entry", "reader-exit", "timer"})
    EXPECT_EQ(std::count(names.begin(), names.end(), want), 1)
        << want << " in " << testing::PrintToString(names);
}

TEST_F(StartTest, ExitReaderOnlyDrivesTheExitPins) {
  platform::serial::testing::Pty exitPty;
  auto o = Roles(tty::kEntryReaderID, tty::ReaderID(exitPty.Name()));
  o.readers = Readers({exitPty.Name()});
  controler c(o);
  ASSERT_FALSE(c.Start());
  Scan(exitPty, "OUT-1");
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  EXPECT_EQ(Count("Set pin 67 active\n"), 1u);
  EXPECT_EQ(Count("Set pin 72 active\n"), 1u);
  EXPECT_EQ(Count("Set pin 66 active\n"), 0u);
  EXPECT_EQ(AccessRequests().back(), (std::pair<std::string, int>{"OUT-1", 2}));
}

TEST_F(StartTest, StartFailures) {
  platform::serial::testing::Pty exitPty;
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
  platform::serial::testing::Pty pty;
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

TEST_F(StartTest, WaitsForReadersUntilOneComesOrItIsStopped) {
  platform::serial::testing::Pty entry;
  auto o = Roles(tty::ReaderID(entry.Name()), tty::kExitReaderID);

  // Two empty enumerations: the start-up one, then a second look at once, followed by the message
  // and the pause before the third.
  hideFor_ = 2;
  o.readers = Readers({entry.Name()});
  {
    controler c(o);
    ASSERT_FALSE(c.Start());
    EXPECT_EQ(Count("Waiting for devices..."), 1u);
    EXPECT_EQ(Count("Found device: " + tty::ReaderID(entry.Name())), 1u);
  }

  // None ever comes: a stop ends the wait at once.
  capture_->Clear();
  hideFor_ = 1 << 30;
  controler c(o);
  auto [stop, cancel] = context::WithCancel(context::Background());
  std::atomic<bool> returned{false};
  errors::Error err;
  std::thread t([&, stop = stop] {
    err = c.Start(stop);
    returned = true;
  });
  ASSERT_TRUE(WaitFor("Waiting for devices...", 3));
  EXPECT_FALSE(returned);
  EXPECT_GE(When("Waiting for devices...", 3) - When("Waiting for devices...", 2),
            o.loop.durations.deviceWait);
  cancel();
  t.join();
  EXPECT_TRUE(errors::Is(err, context::Canceled));
  EXPECT_EQ(Count("Device Ready"), 0u);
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
TEST_F(StartTest, DestroyingEndsALoopOnItsWayBackToCapture) {
  platform::serial::testing::Pty entry;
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
    entry.CloseDevice();  // the reopened read fails, so the test can end
  }
  gone.wait();
}

// The one run with the durations a door uses.
TEST_F(ControllerTest, GrantWithRealDurations) {
  options_.durations = Durations{};
  platform::serial::testing::Pty pty;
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
