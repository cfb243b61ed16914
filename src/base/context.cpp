/*
 * Implements cancellable contexts as a chain of shared State objects. Each child registers a
 * callback on its parent, so cancelling the parent cancels the child. Cancelling records a reason
 * once, wakes waiters, and then runs the callbacks. Deadlines are inherited and can only become
 * earlier. A deadline that passes without cancellation is found by comparing against the clock in
 * err and WaitUntil; that sets no reason and runs no callbacks.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace inkrelay::base {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<State> parent;
  std::optional<TimePoint> deadline;  // effective: the earliest along the chain
  const Sentinel* reason = nullptr;   // Guarded by mu; set once on cancellation.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // Guarded by mu.
  // The id of this state's entry in the parent's callback map. It stays 0 when there is no parent
  // entry, for example when the parent was already cancelled and the callback ran at once.
  uint64_t parentCallback = 0;

  // Drops the child's entry so the parent's map does not keep one callback for every child that
  // has gone.
  ~State() {
    if (parent && parentCallback != 0) {
      std::lock_guard lock(parent->mu);
      parent->callbacks.erase(parentCallback);
    }
  }

  void cancel(const Sentinel& why) {
    // Callbacks are swapped out and run after unlocking. A child's callback locks this state's mu
    // to read the reason, so running it under the lock would deadlock.
    std::map<uint64_t, std::function<void()>> fire;
    {
      std::lock_guard lock(mu);
      if (reason != nullptr) return;
      // A deadline that already passed stays the reason, as callers saw it.
      bool expired = deadline && std::chrono::steady_clock::now() >= *deadline;
      // Example: a 1 s timeout cancelled at 2 s reports kDeadlineExceeded, not kCanceled.
      reason = expired ? &kDeadlineExceeded : &why;
      fire.swap(callbacks);
    }
    cv.notify_all();
    // std::map runs them in ascending id order, which is the order they were registered.
    for (auto& [id, f] : fire) f();
  }

  Error err() {
    {
      std::lock_guard lock(mu);
      if (reason != nullptr) return Error(*reason);
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return Error(kDeadlineExceeded);
    return {};
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context::WithCancelResult Context::WithCancel(const Context& parent) {
  auto child = std::make_shared<State>();
  child->parent = parent.state_;
  // The child starts from the parent's effective deadline, so WithDeadline can only tighten it.
  child->deadline = parent.state_->deadline;
  std::weak_ptr<State> weak = child;
  std::weak_ptr<State> weakParent = parent.state_;
  // A parent that expired passes its reason on; any other end is a cancellation.
  child->parentCallback = parent.OnCancel([weak, weakParent] {
    // The parent's map owns this callback and the child owns its parent, so a weak child reference
    // avoids keeping the child alive through the parent.
    auto c = weak.lock();
    if (!c) return;
    const Sentinel* why = &kCanceled;
    if (auto p = weakParent.lock()) {
      std::lock_guard lock(p->mu);
      if (p->reason != nullptr) why = p->reason;
    }
    c->cancel(*why);
  });
  auto cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(kCanceled);
  };
  return {Context(child), cancel};
}

Context::WithExpiryResult Context::WithExpiry(const Context& parent) {
  auto r = WithCancel(parent);
  std::weak_ptr<State> weak = r.ctx.state_;
  // Reports kDeadlineExceeded even when no deadline was ever set.
  auto expire = [weak] {
    if (auto c = weak.lock()) c->cancel(kDeadlineExceeded);
  };
  return {r.ctx, r.cancel, expire};
}

Context::WithCancelResult Context::WithDeadline(const Context& parent, TimePoint deadline) {
  auto r = WithCancel(parent);
  auto& d = r.ctx.state_->deadline;
  // Example: with a parent deadline at 5 s, a request for 10 s leaves 5 s.
  d = d ? std::min(*d, deadline) : deadline;
  return r;
}

Context::WithCancelResult Context::WithTimeout(const Context& parent,
                                               std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Error Context::Err() const { return state_->err(); }

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - std::chrono::steady_clock::now();
  // Once the deadline has passed, this is clamped to zero instead of going negative.
  return std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0));
}

void Context::Wait() const {
  while (!WaitUntil(TimePoint::max())) {
  }
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool Context::WaitUntil(TimePoint t) const {
  State& s = *state_;
  // Waiting never goes past the context's own deadline.
  TimePoint until = s.deadline ? std::min(*s.deadline, t) : t;
  std::unique_lock lock(s.mu);
  // TimePoint::max() means no limit, so an untimed wait is used.
  if (until == TimePoint::max()) {
    s.cv.wait(lock, [&] { return s.reason != nullptr; });
  } else {
    s.cv.wait_until(lock, until, [&] { return s.reason != nullptr; });
  }
  if (s.reason != nullptr) return true;
  // Returns true when the deadline has passed even though nothing cancelled the context.
  return s.deadline && std::chrono::steady_clock::now() >= *s.deadline;
}

uint64_t Context::OnCancel(std::function<void()> f) const {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // After cancellation the callback runs at once on the caller's thread, and 0 is returned.
    if (s.reason == nullptr) {
      uint64_t id = s.nextId++;
      s.callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

// Erasing 0 or an id whose callback already fired has no effect.
void Context::RemoveCallback(uint64_t id) const {
  std::lock_guard lock(state_->mu);
  state_->callbacks.erase(id);
}

}  // namespace inkrelay::base
