/*
 * Blocks SIGINT and SIGTERM in the constructing thread (threads created later inherit the mask),
 * and a background task takes them with sigtimedwait and cancels the context when one arrives.
 */
#include "platform/signals.h"

#include <pthread.h>

#include <ctime>

namespace inkrelay::platform {

SignalContext::SignalContext() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  auto c = base::Context::WithCancel(base::Context::Background());
  ctx_ = c.ctx;
  cancel_ = c.cancel;
  watcher_ = std::make_unique<base::Task>([this] { watch(); });
}

SignalContext::~SignalContext() {
  stop_ = true;
  watcher_.reset();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SignalContext::watch() {
  // The 100 ms timeout makes the loop check stop_ again at least that often, so it can end after
  // the destructor sets it.
  const timespec poll{0, 100'000'000};
  while (!stop_) {
    if (sigtimedwait(&set_, nullptr, &poll) > 0) cancel_();
  }
}

}  // namespace inkrelay::platform
