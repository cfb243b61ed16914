#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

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
  // A child of parent that ends with base::kDeadlineExceeded once d of this
  // clock's time has passed.
  virtual base::Context::WithCancelResult WithTimeout(const base::Context& parent,
                                                      std::chrono::nanoseconds d) = 0;
  // A thread that waits on descriptors (poll, epoll) for a time-out reckoned
  // on this clock registers f to be woken when the time moves by a step, and
  // then reckons again. Real time flows, so a real clock never calls f; a
  // test clock calls it on each step. f must not block or call the clock.
  // Returns an id for RemoveStepListener, after which f never runs again.
  virtual uint64_t OnStep(std::function<void()> /*f*/) { return 0; }
  virtual void RemoveStepListener(uint64_t /*id*/) {}
};

// f registered with the clock's OnStep for as long as this object lives.
class StepListener {
 public:
  StepListener(Clock& clock, std::function<void()> f) : clock_(clock), id_(clock.OnStep(std::move(f))) {}
  ~StepListener() { clock_.RemoveStepListener(id_); }
  StepListener(const StepListener&) = delete;
  StepListener& operator=(const StepListener&) = delete;

 private:
  Clock& clock_;
  const uint64_t id_;
};

class LinuxClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    return !ctx.WaitFor(d);
  }
  base::Context::WithCancelResult WithTimeout(const base::Context& parent,
                                              std::chrono::nanoseconds d) override {
    return base::Context::WithTimeout(parent, d);
  }
};

}  // namespace inkrelay::platform
