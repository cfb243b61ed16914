#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "platform/clock.h"

namespace inkrelay::testsupport {

// A clock that moves only when told. Sleepers wake, and timeouts end, when
// Advance passes their time; a sleeper also wakes at once when its context is
// cancelled. Thread-safe.
class FakeClock final : public platform::Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)))
      : now_(start) {}

  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point Steady() override;
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override;
  base::Context::WithCancelResult WithTimeout(const base::Context& parent,
                                              std::chrono::nanoseconds d) override;
  uint64_t OnStep(std::function<void()> f) override;
  void RemoveStepListener(uint64_t id) override;

  // Moves both clocks forward by d.
  void Advance(std::chrono::nanoseconds d);
  // Moves the wall clock only, as a user or NTP setting the time would.
  void SetWall(std::chrono::system_clock::time_point t);
  // Waits, in real time and for at most 10 s, until Sleep has been entered n
  // times in all since the clock was made, so that a test advances the clock
  // only once the code under test has read it and gone to sleep. False when
  // they did not come.
  bool AwaitSleeps(size_t n);

 private:
  struct Timer {
    std::chrono::nanoseconds at;
    std::function<void()> expire;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point now_;  // Guarded by mu_.
  std::chrono::nanoseconds elapsed_{0};        // Guarded by mu_.
  size_t sleeps_ = 0;                          // Guarded by mu_.
  std::vector<Timer> timers_;                  // Guarded by mu_.
  // Held while listeners run, so that a removed one is never running.
  std::mutex stepMu_;
  uint64_t nextStep_ = 1;                                     // Guarded by stepMu_.
  std::map<uint64_t, std::function<void()>> stepListeners_;  // Guarded by stepMu_.
};

}  // namespace inkrelay::testsupport
