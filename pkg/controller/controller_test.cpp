#include "pkg/controller/controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/controller/controller_test.h"
#include "pkg/observe/health.h"
#include "pkg/observe/state.h"

namespace controller {
namespace {

using namespace testing;

TEST_F(StartTest, HeartbeatAtCreationThenEveryPeriod) {
  auto heartbeats = [this] {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.target == "/api/v1/events/status";
    return n;
  };
  {
    Options o;
    o.loop = options_;
    controler c(o);  // heartbeat period of an hour: only the first one is due
    for (int i = 0; i < 500 && heartbeats() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(heartbeats(), 1u);
  }
  Options o;
  o.loop = options_;
  o.loop.durations.heartbeat = 50ms;
  controler c(o);
  for (int i = 0; i < 500 && heartbeats() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(heartbeats(), 4u);
  const auto last = server_.Requests().back();
  EXPECT_EQ(last.method, "POST");
}

// The service's watchdog stops its pings once the heartbeat task falls behind.
TEST_F(StartTest, HeartbeatAliveWhileTheTaskKeepsItsPace) {
  Options o;
  o.loop = options_;
  o.loop.durations.heartbeat = 50ms;
  o.loop.client.totalTimeout = 200ms;
  controler c(o);
  EXPECT_TRUE(c.HeartbeatAlive());
  // Well past the heartbeats since creation: only fresh ones keep it alive.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(c.HeartbeatAlive());
  // A task that stopped a while ago.
  EXPECT_FALSE(c.HeartbeatAlive(Clock::now() + 1s));

  // The observation listener's liveness is judged by the same beats and the same allowance.
  const auto beat = observe::Take().heartbeat;
  ASSERT_TRUE(beat.began);
  EXPECT_EQ(beat.allowed, 2 * 50ms + 200ms);
  EXPECT_TRUE(observe::JudgeLive(observe::Take(), Clock::now()).ok);
  EXPECT_FALSE(observe::JudgeLive(observe::Take(), Clock::now() + 1s).ok);
}

}  // namespace
}  // namespace controller
