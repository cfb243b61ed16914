/*
 * Implements a clock driven by hand: a wall time and a separate elapsed duration stay still until
 * Advance moves both, while SetWall moves the wall time alone. Sleep blocks until elapsed time
 * reaches its target or its context ends, WithTimeout queues a timer that Advance fires, and step
 * listeners run after each Advance. mu_ guards the times, timers and sleep count, and stepMu_
 * separately guards the listeners, so they run without mu_ held.
 */
#include "testsupport/fake_clock.h"

#include <utility>

namespace inkrelay::testsupport {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::Steady() {
  std::lock_guard lock(mu_);
  // Elapsed time counted from the steady clock's epoch, so SetWall never changes it.
  return std::chrono::steady_clock::time_point(elapsed_);
}

bool FakeClock::Sleep(const base::Context& ctx, std::chrono::nanoseconds d) {
  // Registered outside mu_: an already cancelled context runs it at once.
  uint64_t wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool slept;
  {
    std::unique_lock lock(mu_);
    const auto until = elapsed_ + d;
    // Counted, and announced to AwaitSleeps, before the first wait.
    ++sleeps_;
    cv_.notify_all();
    for (;;) {
      if (elapsed_ >= until) {
        slept = true;
        break;
      }
      if (ctx.Done()) {
        slept = false;
        break;
      }
      // A context's own deadline runs on real time and raises nothing; look again soon.
      cv_.wait_for(lock, 5ms);
    }
  }
  // Removed only after mu_ is released, because the callback locks mu_ itself.
  ctx.RemoveCallback(wake);
  return slept;
}

base::Context::WithCancelResult FakeClock::WithTimeout(const base::Context& parent,
                                                       std::chrono::nanoseconds d) {
  auto child = base::Context::WithExpiry(parent);
  bool due;
  {
    std::lock_guard lock(mu_);
    // A zero or negative duration expires the child at once, outside the lock, instead of queuing
    // a timer.
    due = d <= 0ns;
    if (!due) timers_.push_back({elapsed_ + d, child.expire});
  }
  if (due) child.expire();
  return {child.ctx, child.cancel};
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    // The wall time moves by d cut to system_clock's resolution, while elapsed_ keeps whole
    // nanoseconds.
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    elapsed_ += d;
    // Timers at or before the new elapsed time are taken out and their expire functions run only
    // after mu_ is released, so an expiry that reads the clock can lock mu_.
    std::erase_if(timers_, [&](Timer& t) {
      if (t.at > elapsed_) return false;
      due.push_back(std::move(t.expire));
      return true;
    });
  }
  cv_.notify_all();
  for (auto& expire : due) expire();
  std::lock_guard lock(stepMu_);
  // stepMu_ is held while listeners run, so a listener must not call OnStep or RemoveStepListener
  // itself.
  for (auto& [id, f] : stepListeners_) f();
}

uint64_t FakeClock::OnStep(std::function<void()> f) {
  std::lock_guard lock(stepMu_);
  uint64_t id = nextStep_++;
  stepListeners_.emplace(id, std::move(f));
  return id;
}

void FakeClock::RemoveStepListener(uint64_t id) {
  std::lock_guard lock(stepMu_);
  stepListeners_.erase(id);
}

void FakeClock::SetWall(std::chrono::system_clock::time_point t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

bool FakeClock::AwaitSleeps(size_t n) {
  std::unique_lock lock(mu_);
  // Waits at most 10 s of real time and returns false if fewer than n sleeps have begun by then.
  return cv_.wait_for(lock, 10s, [&] { return sleeps_ >= n; });
}

}  // namespace inkrelay::testsupport
