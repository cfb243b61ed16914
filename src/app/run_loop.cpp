/*
 * Waits for the event that ends a receiver run, then shuts the receiver down in order. Each source
 * the loop watches pokes one Inbox: the receiver's signals, the end of the error queue, the update
 * queue and the signals context. On each wake, and when the next audit or idle deadline comes due
 * on the Clock, the loop checks every source again in a fixed priority order. A completed batch
 * hands over to a shorter grace loop. ShutDown then cancels pairing and spends one shared budget
 * on Close and on pairing's end, and it installs an accepted update only when both finished
 * cleanly.
 */
#include "app/run_loop.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>

#include "base/text.h"
#include "base/time_text.h"

namespace inkrelay::app {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Wakes the run loop whenever any of its sources reports.
class Inbox {
 public:
  explicit Inbox(platform::Clock& clock) : clock_(clock) {}

  // The flag is set under the lock before wake_ is called. A poke that comes before WaitUntil has
  // installed its cancel is therefore still seen, and that WaitUntil returns at once instead of
  // sleeping.
  void Poke() {
    std::lock_guard lock(mu_);
    poked_ = true;
    if (wake_) wake_();
  }
  // Waits until poked or until the clock reaches until; clears the poke.
  void WaitUntil(SteadyTime until) {
    // Each wait gets its own cancellable context, so a Poke cuts short only the sleep in progress.
    auto waiting = base::Context::WithCancel(base::Context::Background());
    {
      std::lock_guard lock(mu_);
      if (poked_) {
        poked_ = false;
        return;
      }
      // wake_ is installed under the same lock that checked poked_. Any later Poke therefore finds
      // it and cancels the sleep.
      wake_ = waiting.cancel;
    }
    auto left = until - clock_.Steady();
    // A deadline already reached skips the sleep. The result of Sleep is ignored because the
    // caller checks every source again after any wake.
    if (left > 0ns) (void)clock_.Sleep(waiting.ctx, left);
    std::lock_guard lock(mu_);
    wake_ = nullptr;
    // A poke that came during the sleep is consumed here. Nothing is lost, because the next pass
    // checks every source.
    poked_ = false;
  }

 private:
  platform::Clock& clock_;
  std::mutex mu_;
  bool poked_ = false;          // Guarded by mu_.
  std::function<void()> wake_;  // Guarded by mu_.
};

class Loop {
 public:
  Loop(const base::Context& signals, platform::Clock& clock, const base::Logger& log,
       ServedReceiver& receiver, std::chrono::nanoseconds completionGrace)
      : signals_(signals),
        clock_(clock),
        log_(log),
        receiver_(receiver),
        completionGrace_(completionGrace),
        inbox_(clock) {}

  std::optional<selfupdate::Summary> Run() {
    listen();
    loop();
    unlisten();
    return std::move(accepted_);
  }

 private:
  // Listeners are attached before the first pass. An event raised after a check then wakes the
  // wait at once instead of waiting for the next audit or idle deadline.
  void listen() {
    auto poke = [this] { inbox_.Poke(); };
    updates_ = receiver_.UpdateRequests();
    if (updates_) updates_->Ready().SetListener(poke);
    receiver_.CompletionRequested().SetListener(poke);
    receiver_.StopRequested().SetListener(poke);
    receiver_.LifecycleChanged().SetListener(poke);
    receiver_.Errors().Ended().SetListener(poke);
    signalCallback_ = signals_.OnCancel(poke);
  }

  // Detaches every listener, and the signal callback by its id, so that no source pokes the Inbox
  // once the Loop has returned.
  void unlisten() {
    if (updates_) updates_->Ready().SetListener({});
    receiver_.CompletionRequested().SetListener({});
    receiver_.StopRequested().SetListener({});
    receiver_.LifecycleChanged().SetListener({});
    receiver_.Errors().Ended().SetListener({});
    signals_.RemoveCallback(signalCallback_);
  }

  // The idle timer runs on elapsed time towards the wall-clock idle deadline;
  // none while operations are in progress.
  void armIdleTimer() {
    // Converts the wall-clock deadline into a steady-clock instant. Example: ExpiresAt is 3 s
    // ahead of Now, so idleAt_ becomes Steady() + 3 s. A deadline already past is clamped to 0, so
    // the timer fires on the next pass.
    receiver::Expiry e = receiver_.ExpiryState();
    if (e.Active) {
      idleAt_.reset();
      return;
    }
    auto left = e.ExpiresAt - clock_.Now();
    idleAt_ = clock_.Steady() + std::max<std::chrono::nanoseconds>(left, 0ns);
  }

  void servingEnded() {
    if (base::Error err = receiver_.Errors().Err()) log_.Printf("receiver failed: {}", err.text());
  }

  void loop() {
    // The probation window is measured from the start of the loop, on elapsed time.
    const auto probationEnds = clock_.Steady() + kProbationWindow;
    armIdleTimer();
    auto nextAudit = clock_.Steady() + kIdleAuditInterval;
    for (;;) {
      // This is checked first, so the end of the serving task is reported even when other events
      // are pending at the same moment.
      if (receiver_.Errors().Closed()) {
        servingEnded();
        return;
      }
      // A completed batch outranks a pending manual stop, and the grace loop that follows ignores
      // stop requests.
      if (receiver_.CompletionRequested().TryTake()) {
        completionGrace();
        return;
      }
      // The timer is re-armed before the idle checks below, so they see the newest deadline, or no
      // timer while operations are active.
      if (receiver_.LifecycleChanged().TryTake()) armIdleTimer();
      if (receiver_.StopRequested().TryTake()) {
        log_.Print("manual close accepted; stopping receiver");
        return;
      }
      if (signals_.Done()) {
        log_.Print("stopping receiver");
        return;
      }
      // updates_ is null when the receiver cannot install updates, so the queue is never taken.
      // The taken summary is what Run returns.
      if (updates_ && (accepted_ = updates_->TryTake())) {
        log_.Print("receiver update accepted; draining current process");
        return;
      }
      auto now = clock_.Steady();
      // Audits run every kIdleAuditInterval. Probation stops only strictly after the window: at
      // exactly 120 s the loop keeps running, and the audit at 125 s stops it.
      if (now >= nextAudit) {
        nextAudit = now + kIdleAuditInterval;
        if (receiver_.UpdateInProbation() && now > probationEnds) {
          log_.Print("receiver update probation expired without activation; stopping");
          return;
        }
        // The idle stop is asked with the wall clock. This catches a suspend or a clock change
        // that the steady-clock timer cannot see.
        if (receiver_.RequestIdleStop(clock_.Now())) {
          log_.Print("session idle timeout elapsed after wall-clock audit; stopping receiver");
          return;
        }
      }
      if (idleAt_ && now >= *idleAt_) {
        if (receiver_.RequestIdleStop(clock_.Now())) {
          log_.Print("session idle timeout elapsed; stopping receiver");
          return;
        }
        // If the receiver refuses the stop because it became active or its deadline moved, the
        // timer is armed again from the current expiry. Without this, idleAt_ would stay in the
        // past and the loop would spin.
        armIdleTimer();
      }
      // The loop sleeps until the earlier of the next audit and the idle deadline.
      auto wake = nextAudit;
      if (idleAt_) wake = std::min(wake, *idleAt_);
      inbox_.WaitUntil(wake);
    }
  }

  // After a completed batch, only the serving task's end, a signal or the end of the grace can
  // stop the run. Manual stops, lifecycle changes and updates are no longer looked at, although
  // their listeners still wake this loop.
  void completionGrace() {
    log_.Printf("batch completed; stopping receiver in {}", base::FormatDuration(completionGrace_));
    auto graceEnds = clock_.Steady() + completionGrace_;
    for (;;) {
      if (receiver_.Errors().Closed()) {
        servingEnded();
        return;
      }
      if (signals_.Done()) {
        log_.Print("stopping receiver");
        return;
      }
      if (clock_.Steady() >= graceEnds) {
        log_.Print("batch completion grace elapsed; stopping receiver");
        return;
      }
      // Wakes can come early, from a poke. The loop body then checks the sources again against the
      // same graceEnds.
      inbox_.WaitUntil(graceEnds);
    }
  }

  const base::Context& signals_;
  platform::Clock& clock_;
  const base::Logger& log_;
  ServedReceiver& receiver_;
  const std::chrono::nanoseconds completionGrace_;
  Inbox inbox_;
  uint64_t signalCallback_ = 0;
  std::optional<SteadyTime> idleAt_;
  receiver::UpdateQueue* updates_ = nullptr;
  std::optional<selfupdate::Summary> accepted_;
};

}  // namespace

std::optional<selfupdate::Summary> WaitForEnd(const base::Context& signals,
                                              platform::Clock& clock, const base::Logger& log,
                                              ServedReceiver& receiver,
                                              std::chrono::nanoseconds completionGrace) {
  return Loop(signals, clock, log, receiver, completionGrace).Run();
}

void ShutDown(platform::Clock& clock, const base::Logger& log, ServedReceiver& receiver,
              PairingTask& pairing, const std::optional<selfupdate::Summary>& accepted) {
  // Pairing is cancelled first, so its stop report runs while Close is waiting for requests in
  // flight.
  pairing.Cancel();
  // A single budget covers both Close and WaitDone. If Close takes 9 of the 10 s, pairing gets
  // only the last second.
  auto budget = clock.WithTimeout(base::Context::Background(), kShutdownBudget);
  base::Error closed = receiver.Close(budget.ctx);
  if (closed) log.Printf("receiver shutdown: {}", closed.text());
  // FinishDrawing has no deadline. It runs outside the budget's limit, but the budget keeps
  // running while it waits.
  receiver.FinishDrawing();
  // The stop report shares the budget with Close; when it cannot be confirmed
  // the service forgets the address after its offline TTL.
  bool confirmed = pairing.WaitDone(budget.ctx);
  if (!confirmed) log.Print("pairing shutdown unconfirmed; offline TTL remains the fallback");
  // Cancelling releases the budget's timer once nothing needs it any more.
  budget.cancel();
  if (int64_t published = receiver.PublishedCount(); published > 0) {
    log.Printf(
        "published {} file(s); waiting for the user to finish the ForceWifi lease and run the "
        "NickelMenu full rescan",
        published);
  }
  if (!accepted) return;
  // A close that failed or a pairing end that was not confirmed skips the install, with its own
  // log line.
  if (closed || !confirmed) {
    log.Print("receiver update not applied: previous runtime shutdown unconfirmed");
    return;
  }
  // The update gets a fresh budget of its own, not what is left of the shutdown budget.
  auto update = clock.WithTimeout(base::Context::Background(), kUpdateBudget);
  base::Error err = receiver.InstallUpdate(update.ctx, *accepted);
  update.cancel();
  if (err) {
    log.Printf("receiver update result: {}", err.text());
  } else {
    log.Printf("receiver update activated: {}", accepted->Version);
  }
}

}  // namespace inkrelay::app
