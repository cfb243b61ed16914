#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace inkrelay::base {

inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};

// A cancellation scope with an optional deadline, shared by copies. A child ends
// when its parent ends. Deadlines run on the steady clock and are noticed by
// whoever looks (Done, Err, the waits); cancellation wakes every waiter at once.
// Thread-safe.
class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A context that never ends.
  static Context Background();

  // Copies of the returned function cancel the child; calling it again is harmless.
  struct WithCancelResult;
  static WithCancelResult WithCancel(const Context& parent);
  static WithCancelResult WithDeadline(const Context& parent, TimePoint deadline);
  static WithCancelResult WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
  // A child whose deadline is kept by someone else, as a clock other than the
  // steady clock does: expire ends it with kDeadlineExceeded (its children end
  // with the same reason), cancel with kCanceled.
  struct WithExpiryResult;
  static WithExpiryResult WithExpiry(const Context& parent);

  bool Done() const { return static_cast<bool>(Err()); }
  // kCanceled or kDeadlineExceeded once the context has ended, else success.
  Error Err() const;
  // The earliest deadline along the chain.
  std::optional<TimePoint> Deadline() const;
  // Time left before the deadline (never negative), or nullopt without one.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Block until the context ends.
  void Wait() const;
  // Block until the context ends or the time passes; true when the context ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(TimePoint t) const;

  // Runs f once on explicit cancellation of this context or an ancestor (not on a
  // deadline, which nobody raises). Runs at once when already cancelled. Returns
  // an id for RemoveCallback. f must not block.
  uint64_t OnCancel(std::function<void()> f) const;
  void RemoveCallback(uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

struct Context::WithCancelResult {
  Context ctx;
  std::function<void()> cancel;
};

struct Context::WithExpiryResult {
  Context ctx;
  std::function<void()> cancel;
  std::function<void()> expire;
};

}  // namespace inkrelay::base
