#include "pkg/terminal/gpio/gpio.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "tests/support/log_capture.h"

namespace {

namespace gpio = terminal::gpio;
namespace context = platform::context;
namespace log = platform::log;
using namespace std::chrono_literals;

class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entries = std::make_shared<testsupport::LogCapture>();
    log::SetOutputs({entries});
    log::SetLevel(log::Level::Trace);
  }
  void TearDown() override {
    log::SetOutputs({});
    log::SetLevel(log::Level::Error);
  }
  std::shared_ptr<testsupport::LogCapture> entries;
  gpio::Manager pins;
};

TEST_F(PinTest, EachSwitchIsOneTraceEntry) {
  auto p66 = pins.AddOutput(66);
  auto p54 = pins.AddOutput(54);
  struct Case {
    std::function<platform::errors::Error()> op;
    const char* message;
  } cases[] = {
      {[&] { return p66->Write(1); }, "Set pin 66 active\n"},
      {[&] { return p66->Write(0); }, "Set pin 66 inactive\n"},
      {[&] { return p66->Write(5); }, "Set pin 66 \n"},
      {[&] { return p66->Write(-1); }, "Set pin 66 \n"},
      {[&] { return p54->TurnOn(); }, "Set pin 54 active\n"},
      {[&] { return p54->TurnOff(); }, "Set pin 54 inactive\n"},
  };
  for (const auto& c : cases) {
    std::size_t before = entries->Entries().size();
    EXPECT_FALSE(c.op()) << c.message;
    auto got = entries->Entries();
    ASSERT_EQ(got.size(), before + 1) << c.message;
    EXPECT_EQ(got.back().level, log::Level::Trace);
    EXPECT_EQ(got.back().message, c.message);
    EXPECT_TRUE(got.back().fields.empty());
  }
}

TEST_F(PinTest, ReadGivesZeroAndLogsNothing) {
  auto sensor = pins.AddInput(70);
  auto level = sensor->Read();
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, 0);
  EXPECT_TRUE(entries->Entries().empty());
}

TEST_F(PinTest, InputsAndOutputsShareOneNumbering) {
  auto in = pins.AddInput(70);
  auto out = pins.AddOutput(70);
  EXPECT_EQ(in, out);
  EXPECT_EQ(pins.AddInput(70), in);
  EXPECT_EQ(pins.Count(), 1u);
  auto other = pins.AddOutput(71);
  EXPECT_NE(other, in);
  EXPECT_EQ(pins.Count(), 2u);
}

TEST_F(PinTest, ListenTellsWhetherTheContextStillRuns) {
  auto [running, cancelRunning] = context::WithCancel(context::Background());
  auto [cancelled, cancel] = context::WithCancel(context::Background());
  cancel();
  auto [expired, cancelExpired] = context::WithTimeout(context::Background(), 1ms);
  expired.Wait();
  auto [pending, cancelPending] = context::WithTimeout(context::Background(), 1h);
  struct Case {
    const char* what;
    context::Context ctx;
    int level;
  } cases[] = {
      {"fresh", running, 1},
      {"cancelled", cancelled, 0},
      {"deadline passed", expired, 0},
      {"deadline ahead", pending, 1},
      {"never ends", context::Background(), 1},
  };
  auto sensor = pins.AddInput(70);
  for (const auto& c : cases) {
    auto level = sensor->Listen(c.ctx);
    ASSERT_TRUE(level) << c.what;
    EXPECT_EQ(*level, c.level) << c.what;
  }
  EXPECT_TRUE(entries->Entries().empty());
  cancelRunning();
  cancelExpired();
  cancelPending();
}

TEST_F(PinTest, BlinkEndsWhenTheContextIsCancelled) {
  auto enter = pins.AddOutput(66);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  ASSERT_FALSE(enter->Blink(ctx));
  // On at once, and still on while the context runs.
  auto got = entries->Entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "Set pin 66 active\n");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(entries->Entries().size(), 1u) << "switched off before the context ended";

  cancel();
  ASSERT_TRUE(entries->WaitFor(2)) << "never switched off";
  got = entries->Entries();
  EXPECT_EQ(got[1].level, log::Level::Trace);
  EXPECT_EQ(got[1].message, "Set pin 66 inactive\n");
}

TEST_F(PinTest, BlinkEndsAtTheDeadline) {
  auto confirm = pins.AddOutput(71);
  // Kept alive only by the pulse: the pin must outlive its own switch-off.
  auto signal = std::make_unique<gpio::Manager>();
  auto lone = signal->AddOutput(72);
  signal.reset();

  auto [ctx, cancel] = context::WithTimeout(context::Background(), 30ms);
  auto deadline = ctx.Deadline();
  ASSERT_FALSE(confirm->Blink(ctx));
  ASSERT_FALSE(lone->Blink(ctx));
  lone.reset();
  ASSERT_TRUE(entries->WaitFor(4)) << "never switched off";

  std::multiset<std::string> messages;
  for (const auto& w : entries->Entries()) {
    messages.insert(w.message);
    if (w.message.find("inactive") != std::string::npos) {
      EXPECT_GE(w.at, deadline) << "switched off before the deadline: " << w.message;
    }
  }
  EXPECT_EQ(messages,
            (std::multiset<std::string>{"Set pin 71 active\n", "Set pin 72 active\n",
                                        "Set pin 71 inactive\n", "Set pin 72 inactive\n"}));
  cancel();
}

// A stopping process switches off what is on, mid-pulse or not, says so, and nothing can be
// switched on afterwards; pins already off are left without an entry.
TEST_F(PinTest, ReleaseSwitchesOffActivePinsAndKeepsThemOff) {
  auto confirm = pins.AddOutput(71);
  auto enter = pins.AddOutput(66);
  auto held = pins.AddOutput(54);
  auto idle = pins.AddOutput(72);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  ASSERT_FALSE(confirm->Blink(ctx));
  ASSERT_FALSE(enter->Blink(ctx));
  ASSERT_FALSE(enter->Write(0));
  ASSERT_FALSE(held->TurnOn());
  entries->Clear();

  EXPECT_EQ(pins.Release(), 2u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : entries->Take()) got.push_back({e.message, e.Field("pin")});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Set pin 54 inactive\n", ""},
                     {"output switched off at stop", "54"},
                     {"Set pin 71 inactive\n", ""},
                     {"output switched off at stop", "71"}}));

  EXPECT_TRUE(idle->TurnOn());
  EXPECT_TRUE(confirm->Blink(context::Background()));
  EXPECT_TRUE(held->Write(1));
  EXPECT_FALSE(held->Write(0)) << "switching off is always allowed";
  EXPECT_EQ(pins.Release(), 0u);
  for (const auto& e : entries->Take()) {
    EXPECT_EQ(e.message.find(" active"), std::string::npos) << e.message;
  }
  cancel();
}

TEST(PinManagerTest, NewGivesOneManagerToEveryTask) {
  std::vector<gpio::Manager*> seen(8);
  std::vector<std::thread> tasks;
  for (auto& s : seen) {
    tasks.emplace_back([&s] {
      auto m = gpio::New();
      s = m ? *m : nullptr;
    });
  }
  for (auto& t : tasks) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (auto* m : seen) EXPECT_EQ(m, seen[0]);
  auto again = gpio::New();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, seen[0]);
  // Pins registered through one call are there for the next.
  auto pin = (*again)->AddOutput(54);
  EXPECT_EQ((*gpio::New())->AddInput(54), pin);
}

}  // namespace
