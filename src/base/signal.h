#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.h"

namespace inkrelay::base {

// A one-slot signal: Raise never blocks, and a raise while one is pending merges
// with it. A single listener (the run loop's inbox) may be told of each raise.
// Thread-safe.
class Signal {
 public:
  void Raise() {
    std::function<void()> listener;
    {
      std::lock_guard lock(mu_);
      pending_ = true;
      listener = listener_;
    }
    cv_.notify_all();
    if (listener) listener();
  }

  // Takes the pending raise, if any.
  bool TryTake() {
    std::lock_guard lock(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }

  bool Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

  // Waits for a raise and takes it; false when the context ended first.
  bool Take(const Context& ctx) {
    uint64_t id = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (!pending_) {
      if (ctx.Done()) break;
      auto deadline = ctx.Deadline();
      if (deadline) {
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
    bool got = pending_;
    pending_ = false;
    lock.unlock();
    ctx.RemoveCallback(id);
    return got;
  }

  // The listener runs on the raising thread after each raise and must not block.
  void SetListener(std::function<void()> f) {
    std::lock_guard lock(mu_);
    listener_ = std::move(f);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;                 // Guarded by mu_.
  std::function<void()> listener_;       // Guarded by mu_.
};

}  // namespace inkrelay::base
