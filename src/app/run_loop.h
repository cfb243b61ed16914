#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "platform/clock.h"
#include "receiver/server.h"
#include "selfupdate/journal.h"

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
  // The queue of accepted updates when this receiver can install them, else
  // null: an update can then never end the run.
  virtual receiver::UpdateQueue* UpdateRequests() = 0;
  // Installs an accepted update once the receiver has shut down cleanly.
  virtual base::Error InstallUpdate(const base::Context& ctx, const selfupdate::Summary& summary) = 0;
};

// How the executable installs an accepted update (performReceiverUpdate).
using UpdateInstaller =
    std::function<base::Error(const base::Context&, const selfupdate::Summary&)>;

// receiver::Server as the run loop sees it.
class ServedServer final : public ServedReceiver {
 public:
  ServedServer(receiver::Server& server, UpdateInstaller install)
      : server_(server), install_(std::move(install)) {}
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
  receiver::UpdateQueue* UpdateRequests() override {
    // Taking the queue tells the server that an apply has a taker.
    return server_.config().UpdateRuntimeReady ? &server_.UpdateRequested() : nullptr;
  }
  base::Error InstallUpdate(const base::Context& ctx, const selfupdate::Summary& summary) override {
    return install_(ctx, summary);
  }

 private:
  receiver::Server& server_;
  UpdateInstaller install_;
};

// The pairing task beside the receiver, as the shutdown sees it.
class PairingTask {
 public:
  virtual ~PairingTask() = default;
  // Ends the pairing context: a reporter that was online sends its stop report.
  virtual void Cancel() = 0;
  // Waits until the task has finished or ctx ends; true when it finished.
  virtual bool WaitDone(const base::Context& ctx) = 0;
};

// A freshly installed copy that is not activated within this time stops, so the
// previous one can be brought back.
inline constexpr std::chrono::nanoseconds kProbationWindow = std::chrono::seconds(120);
// How often the loop compares the idle deadline with the wall clock, which may
// have jumped (suspend, a time change) while the elapsed-time timer ran.
inline constexpr std::chrono::nanoseconds kIdleAuditInterval = std::chrono::seconds(5);
// How long the shutdown waits for requests in flight.
inline constexpr std::chrono::nanoseconds kShutdownBudget = std::chrono::seconds(10);
// Installing an accepted update, starting the new copy and waiting for its
// health.
inline constexpr std::chrono::nanoseconds kUpdateBudget = std::chrono::seconds(100);

// Waits on clock for the one event that ends the run: the serving task's end,
// a completed batch (then completionGrace more, unless a signal or the serving
// task's end comes first), a manual stop, a signal (signals ending), idle
// expiry on the elapsed-time timer or the wall-clock audit, an unactivated
// probation past kProbationWindow, or an accepted update, which it returns.
// Every outcome is a log line.
std::optional<selfupdate::Summary> WaitForEnd(const base::Context& signals, platform::Clock& clock, const base::Logger& log,
                ServedReceiver& receiver, std::chrono::nanoseconds completionGrace);

// Cancels pairing, shuts the receiver down within kShutdownBudget of clock's
// time (logging a failure), waits for a drawing in progress, then for pairing's
// end within what is left of the budget ("pairing shutdown unconfirmed; offline
// TTL remains the fallback" when it does not come), and says how many files
// the run published, if any. Last, an accepted update is installed within
// kUpdateBudget, but only after a clean shutdown (the receiver closed and
// pairing confirmed its end): the old process might otherwise still hold what
// the new one needs.
void ShutDown(platform::Clock& clock, const base::Logger& log, ServedReceiver& receiver,
              PairingTask& pairing,
              const std::optional<selfupdate::Summary>& accepted = std::nullopt);

}  // namespace inkrelay::app
