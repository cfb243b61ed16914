#include "base/context.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/signal.h"

namespace inkrelay::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndWakesWaiters) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithTimeout(parent.ctx, 1h);
  std::thread waiter([&] { child.ctx.Wait(); });
  parent.cancel();
  waiter.join();
  EXPECT_TRUE(child.ctx.Err().Is(kCanceled));
  EXPECT_TRUE(parent.ctx.Err().Is(kCanceled));
}

TEST(ContextTest, DeadlineEndsTheContextAndChildrenInheritIt) {
  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  auto child = Context::WithCancel(ctx.ctx);
  EXPECT_FALSE(ctx.ctx.Done());
  EXPECT_TRUE(child.ctx.WaitFor(10s));
  EXPECT_TRUE(child.ctx.Err().Is(kDeadlineExceeded));
  EXPECT_EQ(*child.ctx.Remaining(), 0ns);
  ctx.cancel();  // too late: the deadline stays the reason
  EXPECT_TRUE(ctx.ctx.Err().Is(kDeadlineExceeded));
}

TEST(ContextTest, CancelCallbacksRunOnceAndCanBeRemoved) {
  auto c = Context::WithCancel(Context::Background());
  int runs = 0, removed = 0;
  c.ctx.OnCancel([&] { ++runs; });
  uint64_t id = c.ctx.OnCancel([&] { ++removed; });
  c.ctx.RemoveCallback(id);
  c.cancel();
  c.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed, 0);
  c.ctx.OnCancel([&] { ++runs; });  // already cancelled: runs at once
  EXPECT_EQ(runs, 2);
}

TEST(SignalTest, RaisesMergeAndTakeObservesContext) {
  Signal s;
  int heard = 0;
  s.SetListener([&] { ++heard; });
  s.Raise();
  s.Raise();
  EXPECT_EQ(heard, 2);
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());  // the two raises merged into one

  auto ctx = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(s.Take(ctx.ctx));
  std::thread raiser([&] { s.Raise(); });
  EXPECT_TRUE(s.Take(Context::Background()));
  raiser.join();
}

}  // namespace
}  // namespace inkrelay::base
