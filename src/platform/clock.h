#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace inkrelay::platform {

// Wall-clock and elapsed time. Now() is UTC and is what gets stored or compared
// with stored deadlines; Steady() only measures elapsed time. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Steady() = 0;
  // Waits for d of this clock's time; false when ctx ended first.
  virtual bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) = 0;
};

class LinuxClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    return !ctx.WaitFor(d);
  }
};

// A clock that moves only when told. Sleepers wake when Advance passes their time.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)))
      : now_(start) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  std::chrono::steady_clock::time_point Steady() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point(elapsed_);
  }
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    auto until = elapsed_ + d;
    while (elapsed_ < until) {
      if (ctx.Done()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
  }
  void Advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      elapsed_ += d;
    }
    cv_.notify_all();
  }
  // Moves the wall clock only, as a user or NTP setting the time would.
  void SetWall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point now_;  // Guarded by mu_.
  std::chrono::nanoseconds elapsed_{0};        // Guarded by mu_.
};

}  // namespace inkrelay::platform
