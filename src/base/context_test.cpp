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

// A deadline kept by another clock: expiring reads as a deadline, for the
// context and its children, wakes waiters and runs callbacks.
TEST(ContextTest, ExpiryEndsLikeADeadline) {
  auto timed = Context::WithExpiry(Context::Background());
  auto child = Context::WithCancel(timed.ctx);
  bool called = false;
  timed.ctx.OnCancel([&] { called = true; });
  std::thread waiter([&] { child.ctx.Wait(); });
  timed.expire();
  waiter.join();
  EXPECT_TRUE(called);
  EXPECT_TRUE(timed.ctx.Err().Is(kDeadlineExceeded));
  EXPECT_TRUE(child.ctx.Err().Is(kDeadlineExceeded));
  timed.cancel();  // too late: the first end stays
  EXPECT_TRUE(timed.ctx.Err().Is(kDeadlineExceeded));

  auto cancelled = Context::WithExpiry(Context::Background());
  cancelled.cancel();
  cancelled.expire();
  EXPECT_TRUE(cancelled.ctx.Err().Is(kCanceled));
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
