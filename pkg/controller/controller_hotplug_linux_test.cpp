// Readers that come and go while the controller runs, on pseudo-terminals behind links, with the
// watcher woken by the test instead of the system's arrivals.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/controller/controller.h"
#include "pkg/controller/controller_test.h"
#include "pkg/terminal/tty/identity.h"
#include "tests/support/pty.h"
#include "tests/support/temp_dir.h"

namespace controller {

namespace context = platform::context;
namespace log = platform::log;
namespace tty = terminal::tty;

namespace {

using namespace testing;
namespace fs = std::filesystem;

// Arrivals the test sends: each Kick wakes the watcher for one look (kicks that pile up before it
// looks make one look, as a flood of udev events does).
class Kicks : public Arrivals {
 public:
  void Kick() {
    std::lock_guard lk(mu_);
    ++pending_;
    cv_.notify_all();
  }
  void Wait(const context::Context& ctx, std::chrono::milliseconds max) override {
    std::unique_lock lk(mu_);
    const auto end = std::chrono::steady_clock::now() + max;
    while (pending_ == 0 && !ctx.Done() && std::chrono::steady_clock::now() < end)
      cv_.wait_for(lk, 5ms);
    pending_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
};

int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string s;
    if (std::getline(comm, s) && s == name) ++n;
  }
  return n;
}

// A controller with hot-plug on, its entry reader named by the link the test plugs readers in at.
class HotplugTest : public StartTest {
 protected:
  void SetUp() override {
    StartTest::SetUp();
    // Only kicks make the watcher look.
    options_.durations.rescan = 1h;
    options_.durations.capturePause = 50ms;
  }
  std::unique_ptr<controler> Started(bool entryPresent) {
    if (entryPresent) Plug();
    auto o = Roles(link, tty::kExitReaderID);
    o.readers = Readers({stranger.Name(), link});
    o.hotplug = true;
    o.arrivals = [this] {
      auto k = std::make_unique<Kicks>();
      kicks = k.get();
      return k;
    };
    auto c = std::make_unique<controler>(o);
    EXPECT_FALSE(c->Start());
    return c;
  }
  // A new reader at the link, as plugging one into the same socket gives.
  void Plug() {
    auto next = std::make_unique<testsupport::Pty>();
    const std::string tmp = link + ".new";
    fs::create_symlink(next->Name(), tmp);
    fs::rename(tmp, link);
    entry = std::move(next);
  }
  void Unplug() {
    fs::remove(link);
    entry->Unplug();
  }
  size_t Requests(const std::string& code) {
    auto all = AccessRequests();
    return std::count(all.begin(), all.end(), std::pair<std::string, int>{code, 1});
  }

  testsupport::TempDir dir{"hotplug"};
  const std::string link = dir.Path() + "/entry";
  testsupport::Pty stranger;
  std::unique_ptr<testsupport::Pty> entry;
  Kicks* kicks = nullptr;
};

TEST_F(HotplugTest, RoleReaderPluggedInAfterTheStartIsServed) {
  auto c = Started(false);
  ASSERT_NE(kicks, nullptr);
  EXPECT_EQ(threadsNamed("reader-entry"), 0);
  Plug();
  kicks->Kick();
  Scan(*entry, "LATE-1");
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  EXPECT_EQ(Requests("LATE-1"), 1u);
  EXPECT_EQ(threadsNamed("reader-entry"), 1);
}

TEST_F(HotplugTest, UnpluggedReaderWritesOneEntryGoingAndOneComingBack) {
  auto c = Started(true);
  Scan(*entry, "BEFORE");
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));

  // Half a code, then the reader is pulled out: the half must never reach the events server.
  entry->Send("PART");
  std::this_thread::sleep_for(50ms);
  Unplug();
  ASSERT_TRUE(WaitFor("reader gone"));
  // Many pauses' and looks' worth of absence.
  for (int i = 0; i < 10; ++i) {
    kicks->Kick();
    std::this_thread::sleep_for(options_.durations.capturePause);
  }
  EXPECT_EQ(Count("reader gone"), 1u);
  EXPECT_EQ(Count("can't capture"), 0u);
  EXPECT_EQ(Count("reader back"), 0u);
  size_t errors = 0;
  for (const auto& e : capture_->Entries()) errors += e.level == log::Level::Error;
  EXPECT_EQ(errors, 1u) << "one error entry for one unplug";

  Plug();
  kicks->Kick();
  ASSERT_TRUE(WaitFor("reader back"));
  Scan(*entry, "IAL");
  ASSERT_TRUE(WaitFor("Enter Confirm Done", 2));
  EXPECT_EQ(Requests("IAL"), 1u);
  for (const auto& [code, direction] : AccessRequests()) EXPECT_EQ(code.find("PART"), code.npos);
  EXPECT_EQ(Count("reader back"), 1u);
  EXPECT_EQ(Count("reader gone"), 1u);
}

TEST_F(HotplugTest, FloodAndQuickReplugsLeaveOneLoopPerPort) {
  auto c = Started(true);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    while (flooding) {
      kicks->Kick();
      std::this_thread::sleep_for(1ms);
    }
  });
  // Plugged in again sooner than the loop can see it was pulled out, and at other times later.
  for (int i = 0; i < 20; ++i) {
    Unplug();
    if (i % 2) std::this_thread::sleep_for(20ms);
    Plug();
    std::this_thread::sleep_for(i % 2 ? 5ms : 60ms);
  }
  // Settled: the last reader is served, by one loop.
  Scan(*entry, "AFTER-FLOOD");
  flooding = false;
  flood.join();
  ASSERT_TRUE(WaitFor("Enter Confirm Done"));
  EXPECT_EQ(threadsNamed("reader-entry"), 1);
  EXPECT_EQ(Requests("AFTER-FLOOD"), 1u);
  EXPECT_EQ(Count("Set pin 66 active\n"), 1u);
  // Every departure seen is matched by one return.
  EXPECT_EQ(Count("reader gone"), Count("reader back"));
  EXPECT_GE(Count("reader gone"), 1u);
}

}  // namespace
}  // namespace controller
