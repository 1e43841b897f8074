#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace context = platform::context;
namespace errors = platform::errors;
using namespace std::chrono_literals;

namespace {

TEST(Context, BackgroundNeverEnds) {
  auto bg = context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(5ms));
  EXPECT_FALSE(bg.HasDeadline());
}

TEST(Context, CancelEndsAndWakesWaiters) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  EXPECT_FALSE(ctx.Done());
  std::thread waiter([c = ctx] { c.Wait(); });
  std::this_thread::sleep_for(5ms);
  cancel();
  waiter.join();
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(errors::Is(ctx.Err(), context::Canceled));
  cancel();  // a second cancel is harmless
  EXPECT_TRUE(errors::Is(ctx.Err(), context::Canceled));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto start = context::Clock::now();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 20ms);
  ctx.Wait();
  auto waited = context::Clock::now() - start;
  EXPECT_GE(waited, 20ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(errors::Is(ctx.Err(), context::DeadlineExceeded));
  cancel();  // after the deadline the reason stays
  EXPECT_TRUE(errors::Is(ctx.Err(), context::DeadlineExceeded));
}

TEST(Context, CancelBeforeDeadlineEndsAtOnce) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 10s);
  auto start = context::Clock::now();
  std::thread([c = cancel] {
    std::this_thread::sleep_for(5ms);
    c();
  }).detach();
  ctx.Wait();
  EXPECT_LT(context::Clock::now() - start, 5s);
  EXPECT_TRUE(errors::Is(ctx.Err(), context::Canceled));
}

TEST(Context, ParentEndEndsChildrenWithParentsReason) {
  auto [parent, cancelParent] = context::WithCancel(context::Background());
  auto [child, cancelChild] = context::WithTimeout(parent, 10s);
  auto [grandchild, cancelGrandchild] = context::WithCancel(child);
  cancelParent();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(errors::Is(grandchild.Err(), context::Canceled));
}

TEST(Context, ChildEndDoesNotEndParent) {
  auto [parent, cancelParent] = context::WithCancel(context::Background());
  auto [child, cancelChild] = context::WithCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancelParent] = context::WithCancel(context::Background());
  cancelParent();
  auto [child, cancelChild] = context::WithTimeout(parent, 10s);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(errors::Is(child.Err(), context::Canceled));
}

TEST(Context, ChildInheritsEarlierParentDeadline) {
  auto [parent, cancelParent] = context::WithTimeout(context::Background(), 20ms);
  auto [child, cancelChild] = context::WithTimeout(parent, 10s);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  EXPECT_TRUE(errors::Is(child.Err(), context::DeadlineExceeded));
}

TEST(Context, OnDoneFiresAtDeadlineWithoutWaiters) {
  std::atomic<bool> fired{false};
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 10ms);
  auto reg = ctx.OnDone([&] { fired = true; });
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(fired);
}

TEST(Context, OnDoneRegistrationResetPreventsCall) {
  std::atomic<int> calls{0};
  auto [ctx, cancel] = context::WithCancel(context::Background());
  {
    auto reg = ctx.OnDone([&] { ++calls; });
  }
  auto kept = ctx.OnDone([&] { ++calls; });
  cancel();
  EXPECT_EQ(calls, 1);
  auto late = ctx.OnDone([&] { ++calls; });  // already ended: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(Context, WaitForReportsEnd) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  EXPECT_FALSE(ctx.WaitFor(2ms));
  cancel();
  EXPECT_TRUE(ctx.WaitFor(10s));
}

TEST(Context, ManyShortLivedChildrenOfOneParent) {
  // A long-lived loop context spawning a pulse context per event must not accumulate state.
  auto [loop, cancelLoop] = context::WithCancel(context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [pulse, cancelPulse] = context::WithTimeout(loop, 1h);
    cancelPulse();
  }
  cancelLoop();
  EXPECT_TRUE(loop.Done());
}

TEST(Context, ConcurrentCancelAndParentEnd) {
  for (int round = 0; round < 200; ++round) {
    auto [parent, cancelParent] = context::WithCancel(context::Background());
    auto [child, cancelChild] = context::WithTimeout(parent, 1ms);
    std::thread a([&] { cancelParent(); });
    std::thread b([&] { cancelChild(); });
    a.join();
    b.join();
    EXPECT_TRUE(child.Done());
  }
}

}  // namespace
