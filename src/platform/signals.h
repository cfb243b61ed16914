#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/task.h"

namespace inkrelay::platform {

// Ends a context at the first SIGINT or SIGTERM. The two signals are blocked in
// every thread (construct it before any other thread starts) and taken here, so
// from then on they no longer kill the process. The destructor restores the
// signal mask it found.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;
  const base::Context& ctx() const { return ctx_; }

 private:
  void watch();

  sigset_t set_{}, previous_{};
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<base::Task> watcher_;
};

}  // namespace inkrelay::platform
