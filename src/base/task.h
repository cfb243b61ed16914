#pragma once

#include <functional>
#include <thread>

#include "base/signal.h"

namespace inkrelay::base {

// A function running on a thread of its own. `done` is raised when it returns;
// the destructor waits for it, so a task never outlives its owner.
class Task {
 public:
  explicit Task(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          body();
          done.Raise();
        }) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  Signal done;

 private:
  std::thread thread_;
};

}  // namespace inkrelay::base
