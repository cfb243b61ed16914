#pragma once

#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "platform/clock.h"
#include "receiver/server.h"

namespace inkrelay::app {

// What the run loop uses of the receiver it serves.
class ServedReceiver {
 public:
  virtual ~ServedReceiver() = default;
  virtual base::Signal& CompletionRequested() = 0;
  virtual base::Signal& StopRequested() = 0;
  virtual base::Signal& LifecycleChanged() = 0;
  virtual receiver::ErrorQueue& Errors() = 0;
  virtual receiver::Expiry ExpiryState() = 0;
  virtual bool RequestIdleStop(std::chrono::system_clock::time_point now) = 0;
  virtual bool UpdateInProbation() = 0;
  virtual int64_t PublishedCount() = 0;
  // Shuts the receiver down, waiting for requests in flight until ctx ends.
  virtual base::Error Close(const base::Context& ctx) = 0;
  // Waits, without a deadline, until a drawing in progress has finished.
  virtual void FinishDrawing() = 0;
};

// receiver::Server as the run loop sees it.
class ServedServer final : public ServedReceiver {
 public:
  explicit ServedServer(receiver::Server& server) : server_(server) {}
  base::Signal& CompletionRequested() override { return server_.CompletionRequested(); }
  base::Signal& StopRequested() override { return server_.StopRequested(); }
  base::Signal& LifecycleChanged() override { return server_.LifecycleChanged(); }
  receiver::ErrorQueue& Errors() override { return server_.Errors(); }
  receiver::Expiry ExpiryState() override { return server_.ExpiryState(); }
  bool RequestIdleStop(std::chrono::system_clock::time_point now) override {
    return server_.RequestIdleStop(now);
  }
  bool UpdateInProbation() override { return server_.UpdateInProbation(); }
  int64_t PublishedCount() override { return server_.PublishedCount(); }
  base::Error Close(const base::Context& ctx) override { return server_.Close(ctx); }
  void FinishDrawing() override { (void)server_.Display().close(base::Context::Background()); }

 private:
  receiver::Server& server_;
};

// A freshly installed copy that is not activated within this time stops, so the
// previous one can be brought back.
inline constexpr std::chrono::nanoseconds kProbationWindow = std::chrono::seconds(120);
// How often the loop compares the idle deadline with the wall clock, which may
// have jumped (suspend, a time change) while the elapsed-time timer ran.
inline constexpr std::chrono::nanoseconds kIdleAuditInterval = std::chrono::seconds(5);
// How long the shutdown waits for requests in flight.
inline constexpr std::chrono::nanoseconds kShutdownBudget = std::chrono::seconds(10);

// Waits on clock for the one event that ends the run: the serving task's end,
// a completed batch (then completionGrace more, unless a signal or the serving
// task's end comes first), a manual stop, a signal (signals ending), idle
// expiry on the elapsed-time timer or the wall-clock audit, or an unactivated
// probation past kProbationWindow. Every outcome is a log line.
void WaitForEnd(const base::Context& signals, platform::Clock& clock, const base::Logger& log,
                ServedReceiver& receiver, std::chrono::nanoseconds completionGrace);

// Shuts the receiver down within kShutdownBudget of clock's time, logging a
// failure, then waits for a drawing in progress and says how many files the
// run published, if any.
void ShutDown(platform::Clock& clock, const base::Logger& log, ServedReceiver& receiver);

}  // namespace inkrelay::app
