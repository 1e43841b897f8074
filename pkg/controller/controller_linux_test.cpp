// Controller tests of readers on pseudo-terminals that only Linux can run: a reader unplugged and
// plugged in again under a link's name, the threads' names from /proc, and readers found through
// the [readers] ports list (Wine resolves only the COM ports it found when its prefix started).
#include "pkg/controller/controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/controller/controller_test.h"
#include "pkg/terminal/tty/device.h"
#include "pkg/terminal/tty/identity.h"
#include "pkg/terminal/tty/manager.h"
#include "tests/support/http_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/pty.h"

namespace controller {

namespace context = platform::context;
namespace errors = platform::errors;
namespace tty = terminal::tty;

namespace {

using namespace testing;
namespace fs = std::filesystem;

TEST_F(ControllerTest, UnpluggedReaderPausesAndIsServedAgainUnderItsName) {
  options_.durations.capturePause = 200ms;
  auto dir = fs::temp_directory_path() / ("ostrel-ctl-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto link = dir / "reader";
  auto pty = std::make_unique<testsupport::Pty>();
  fs::create_symlink(pty->Name(), link);

  Loop loop(link.string(), 1, options_);
  Scan(*pty, "before");
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  pty->Unplug();
  ASSERT_TRUE(WaitFor("can't capture", 2));
  EXPECT_GE(When("can't capture", 2) - When("can't capture", 1), options_.durations.capturePause);
  for (const auto& e : capture_->Entries())
    if (e.message == "can't capture") {
      EXPECT_TRUE(e.Has("error"));
    }

  // Plugged in again under the same name.
  auto again = std::make_unique<testsupport::Pty>();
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
  testsupport::Pty entry, stranger;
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
  testsupport::Pty entry, exitPty;
  auto o = Roles(tty::ReaderID(entry.Name()), tty::ReaderID(exitPty.Name()));
  o.readers = Readers({entry.Name(), exitPty.Name()});
  controler c(o);
  ASSERT_FALSE(c.Start());
  Scan(entry, "E-1");  // the loops run; a grant also started the timer of its pulses
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  // A thread takes its creator's name: a short-lived helper of a task (the HTTP client's name
  // lookup) shows under the task's name until it ends. A task of its own stays.
  const std::vector<std::string> tasks = {"heartbeat", "reader-entry", "reader-exit", "timer"};
  std::vector<std::string> names;
  auto oneEach = [&] {
    names = ThreadNames();
    return std::all_of(tasks.begin(), tasks.end(), [&](const std::string& t) {
      return std::count(names.begin(), names.end(), t) == 1;
    });
  };
  const auto until = Clock::now() + 5s;
  while (!oneEach() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  for (const auto& want : tasks)
    EXPECT_EQ(std::count(names.begin(), names.end(), want), 1)
        << want << " in " << ::testing::PrintToString(names);
}

TEST_F(StartTest, ExitReaderOnlyDrivesTheExitPins) {
  testsupport::Pty exitPty;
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

TEST_F(StartTest, WaitsForReadersUntilOneComesOrItIsStopped) {
  testsupport::Pty entry;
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

}  // namespace
}  // namespace controller
