/*
 * Drives WaitForEnd and ShutDown against a fake receiver, a fake pairing task and a fake clock, so
 * timers advance only when a test moves the clock. LoopHarness runs WaitForEnd on an async thread.
 * A test synchronises with it by waiting for the loop's nth sleep on the clock before advancing
 * time. Tests then check the returned update, the captured log lines and, for shutdown, the order
 * of the steps that the fakes record in one shared vector.
 */
#include "app/run_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/fake_clock.h"

namespace inkrelay::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The receiver's side of the loop: signals the test raises, an idle deadline
// it sets, and a Close that can hang until its context ends.
class FakeReceiver final : public ServedReceiver {
 public:
  base::Signal& CompletionRequested() override { return completion; }
  base::Signal& StopRequested() override { return stop; }
  base::Signal& LifecycleChanged() override { return lifecycle; }
  receiver::ErrorQueue& Errors() override { return errors; }
  // The lock is needed because the test thread calls SetExpiry while the loop thread reads the
  // expiry.
  receiver::Expiry ExpiryState() override {
    std::lock_guard lock(mu);
    return expiry;
  }
  // As the server does: only when idle and at or past the deadline.
  bool RequestIdleStop(std::chrono::system_clock::time_point now) override {
    std::lock_guard lock(mu);
    return !expiry.Active && now >= expiry.ExpiresAt;
  }
  bool UpdateInProbation() override { return probation; }
  int64_t PublishedCount() override { return published; }
  // When closeHangs is set, closing is raised so the test knows Close is waiting. Close then
  // blocks until the budget context ends and wraps its error, which yields "shut down HTTP server:
  // context deadline exceeded".
  base::Error Close(const base::Context& ctx) override {
    steps.push_back("close");
    if (!closeHangs) return {};
    closing.Raise();
    ctx.Wait();
    return base::Error::Wrap("shut down HTTP server", ctx.Err());
  }
  void FinishDrawing() override { steps.push_back("finish drawing"); }
  receiver::UpdateQueue* UpdateRequests() override { return updatesReady ? &updates : nullptr; }
  // This follows the same pattern as Close. A hanging install ends only when the update budget
  // runs out, and returns "start candidate: …".
  base::Error InstallUpdate(const base::Context& ctx, const selfupdate::Summary& summary) override {
    steps.push_back("install " + summary.Version);
    if (!installHangs) return installResult;
    installing.Raise();
    ctx.Wait();
    return base::Error::Wrap("start candidate", ctx.Err());
  }

  void SetExpiry(std::chrono::system_clock::time_point at, bool active) {
    std::lock_guard lock(mu);
    expiry = {at, active};
  }

  base::Signal completion, stop, lifecycle, closing, installing;
  receiver::ErrorQueue errors;
  receiver::UpdateQueue updates;
  bool updatesReady = false;
  bool installHangs = false;
  base::Error installResult;
  // This is atomic because the test flips probation while the loop thread reads it during audits.
  std::atomic<bool> probation = false;
  int64_t published = 0;
  bool closeHangs = false;
  // FakePairing appends to this same vector by reference, so one list shows how the receiver's
  // steps and pairing's steps interleave.
  std::vector<std::string> steps;

 private:
  std::mutex mu;
  receiver::Expiry expiry;  // Guarded by mu.
};

// Pairing beside the receiver: it ends when cancelled, unless told to hang.
class FakePairing final : public PairingTask {
 public:
  explicit FakePairing(std::vector<std::string>& steps) : steps_(steps) {}
  // Without hangs, finished is raised here, so WaitDone succeeds as soon as it is reached. With
  // hangs, WaitDone waits until the budget ends.
  void Cancel() override {
    steps_.push_back("cancel pairing");
    if (!hangs) finished.Raise();
  }
  bool WaitDone(const base::Context& ctx) override {
    // waiting is raised before the wait begins, so the test can move the clock only after the
    // shutdown has reached WaitDone.
    waiting.Raise();
    bool done = finished.Take(ctx);
    steps_.push_back(done ? "pairing done" : "pairing unconfirmed");
    return done;
  }

  bool hangs = false;
  base::Signal finished, waiting;

 private:
  std::vector<std::string>& steps_;
};

// A loop on a fake clock, its receiver, its signals and its log lines.
class LoopHarness {
 public:
  // By default the receiver is idle with an expiry one hour ahead, so no test ends by idle unless
  // it moves the deadline or the wall clock.
  LoopHarness() { receiver_.SetExpiry(clock_.Now() + 1h, false); }

  void start(std::chrono::nanoseconds grace = 5s) {
    run_ = std::async(std::launch::async, [this, grace] {
      return WaitForEnd(signals_.ctx, clock_, logger_, receiver_, grace);
    });
  }
  // Waits for the loop's next sleep on the clock, then moves the clock by d.
  void step(std::chrono::nanoseconds d) {
    // The loop must be asleep before the clock moves. Otherwise it would compute its next deadline
    // from the time that has already been advanced, and the steps would drift.
    ASSERT_TRUE(clock_.AwaitSleeps(++sleeps_)) << "the loop did not go to sleep";
    clock_.Advance(d);
  }
  // Steps by every in turn until the clock has moved by total.
  void stepThrough(std::chrono::nanoseconds total, std::chrono::nanoseconds every) {
    // Example: stepThrough(10s, 5s) takes two steps of 5 s, each waiting for one more sleep.
    for (auto moved = 0ns; moved < total; moved += every) step(every);
  }
  bool ended() { return run_.wait_for(10s) == std::future_status::ready; }
  bool running() { return run_.wait_for(0s) == std::future_status::timeout; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  testsupport::FakeClock clock_;
  FakeReceiver receiver_;
  // This is declared after receiver_ so that receiver_.steps exists when pairing_ binds to it.
  FakePairing pairing_{receiver_.steps};
  base::Context::WithCancelResult signals_ = base::Context::WithCancel(base::Context::Background());
  std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
  base::Logger logger_{"", true, [this](std::string_view line) {
                         std::lock_guard lock(mu_);
                         // Without the time stamp and the newline.
                         lines_.emplace_back(line.substr(20, line.size() - 21));
                       }};
  // The future from std::async blocks in its destructor until the loop returns, so every test must
  // end a loop it has started.
  std::future<std::optional<selfupdate::Summary>> run_;
  size_t sleeps_ = 0;
};

class RunLoopTest : public ::testing::Test, public LoopHarness {};

TEST_F(RunLoopTest, EachEventEndsTheRunWithItsLine) {
  struct Case {
    std::string name;
    std::function<void(LoopHarness&)> raise;
    std::vector<std::string> lines;
  } cases[] = {
      {"manual stop",
       [](LoopHarness& t) { t.receiver_.stop.Raise(); },
       {"manual close accepted; stopping receiver"}},
      {"signal", [](LoopHarness& t) { t.signals_.cancel(); }, {"stopping receiver"}},
      {"serving failed",
       [](LoopHarness& t) {
         t.receiver_.errors.CloseWith(base::Error::Text("accept: too many files"));
       },
       {"receiver failed: accept: too many files"}},
      {"serving ended", [](LoopHarness& t) { t.receiver_.errors.CloseWith({}); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness t;
    t.start();
    // Waiting for the first sleep means the event arrives while the loop is waiting, so the
    // listener's poke is what wakes it.
    ASSERT_TRUE(t.clock_.AwaitSleeps(1));
    c.raise(t);
    ASSERT_TRUE(t.ended());
    EXPECT_EQ(t.lines(), c.lines);
  }
}

TEST_F(RunLoopTest, AnAcceptedUpdateEndsTheRunOnlyWhereUpdatesCanBeInstalled) {
  selfupdate::Summary summary;
  summary.ID = std::string(32, 'a');
  summary.Version = "0.5.0";
  receiver_.updatesReady = true;
  start();
  ASSERT_TRUE(clock_.AwaitSleeps(1));
  // Put wakes the loop through the Ready listener attached in listen.
  ASSERT_TRUE(receiver_.updates.Put(summary));
  ASSERT_TRUE(ended());
  std::optional<selfupdate::Summary> accepted = run_.get();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->ID, summary.ID);
  EXPECT_THAT(lines(), ElementsAre("receiver update accepted; draining current process"));

  // Without an update runtime the loop never takes the queue.
  LoopHarness t;
  // This harness keeps updatesReady false, so UpdateRequests returns null and the loop never
  // listens to or takes the queued summary.
  t.start();
  ASSERT_TRUE(t.clock_.AwaitSleeps(1));
  ASSERT_TRUE(t.receiver_.updates.Put(summary));
  // Two audits pass with the summary still queued, so neither a wake nor an audit picks it up.
  t.stepThrough(10s, 5s);
  EXPECT_TRUE(t.running());
  t.receiver_.stop.Raise();
  ASSERT_TRUE(t.ended());
  EXPECT_FALSE(t.run_.get());
}

TEST_F(RunLoopTest, IdleTimerRunsOnElapsedTimeAndPausesWhileActive) {
  // The deadline is 62 s ahead but operations are active, so the loop arms no idle timer.
  receiver_.SetExpiry(clock_.Now() + 62s, true);
  start();
  // Operations in progress: the deadline passes and nothing ends.
  stepThrough(70s, 5s);
  ASSERT_TRUE(clock_.AwaitSleeps(++sleeps_));
  EXPECT_TRUE(running());
  // They ended and moved the deadline: the timer is armed again.
  receiver_.SetExpiry(clock_.Now() + 3s, false);
  // The loop re-arms to steady now + 3 s. That comes before the next audit at 75 s, so advancing 2
  // s does not wake it and the following 1 s does.
  receiver_.lifecycle.Raise();
  ASSERT_TRUE(clock_.AwaitSleeps(++sleeps_));
  clock_.Advance(2s);
  EXPECT_TRUE(running());
  clock_.Advance(1s);
  ASSERT_TRUE(ended());
  EXPECT_THAT(lines(), ElementsAre("session idle timeout elapsed; stopping receiver"));
}

TEST_F(RunLoopTest, WallClockAuditCatchesAJumpPastTheDeadline) {
  start();
  ASSERT_TRUE(clock_.AwaitSleeps(++sleeps_));
  // A suspend or a time change: the wall clock passes the deadline, elapsed time does not.
  clock_.SetWall(clock_.Now() + 2h);
  clock_.Advance(4s);
  EXPECT_TRUE(running());
  clock_.Advance(1s);
  ASSERT_TRUE(ended());
  EXPECT_THAT(
      lines(),
      ElementsAre("session idle timeout elapsed after wall-clock audit; stopping receiver"));
}

TEST_F(RunLoopTest, UnactivatedProbationStopsAtTheFirstAuditPastTwoMinutes) {
  receiver_.probation = true;
  start();
  // 24 steps reach exactly 120 s. Since "now" equals the end of probation rather than passing it,
  // the audit keeps running.
  stepThrough(120s, 5s);
  // This waits for the next sleep without counting it in sleeps_, because step() below awaits that
  // same sleep.
  ASSERT_TRUE(clock_.AwaitSleeps(sleeps_ + 1));  // still waiting at exactly two minutes
  EXPECT_TRUE(running());
  step(5s);
  ASSERT_TRUE(ended());
  EXPECT_THAT(lines(),
              ElementsAre("receiver update probation expired without activation; stopping"));
}

TEST_F(RunLoopTest, ActivatedCopyIsNotStoppedByProbation) {
  receiver_.probation = true;
  start();
  stepThrough(60s, 5s);
  receiver_.probation = false;  // activated
  // A further 120 s of audits pass the window well, and nothing stops because probation now
  // reports false.
  stepThrough(120s, 5s);
  EXPECT_TRUE(running());
  receiver_.stop.Raise();
  ASSERT_TRUE(ended());
  EXPECT_THAT(lines(), ElementsAre("manual close accepted; stopping receiver"));
}

TEST_F(RunLoopTest, CompletionGraceEndsByTimeSignalOrServingEnd) {
  struct Case {
    std::string name;
    std::function<void(LoopHarness&)> during;  // once the grace runs; empty: let it elapse
    std::string last;
  } cases[] = {
      {"elapsed", {}, "batch completion grace elapsed; stopping receiver"},
      {"signal", [](LoopHarness& t) { t.signals_.cancel(); }, "stopping receiver"},
      {"serving failed",
       [](LoopHarness& t) { t.receiver_.errors.CloseWith(base::Error::Text("listener closed")); },
       "receiver failed: listener closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness t;
    t.start(3s);
    ASSERT_TRUE(t.clock_.AwaitSleeps(1));
    t.receiver_.completion.Raise();
    // The second sleep is the grace loop's wait, with graceEnds 3 s ahead.
    ASSERT_TRUE(t.clock_.AwaitSleeps(2));
    // A manual stop during the grace changes nothing.
    t.receiver_.stop.Raise();
    ASSERT_TRUE(t.clock_.AwaitSleeps(3));
    // 2 of the 3 s have passed, so the grace is still running when the case's event arrives.
    t.clock_.Advance(2s);
    EXPECT_TRUE(t.running());
    if (c.during) {
      c.during(t);
    } else {
      t.clock_.Advance(1s);
    }
    ASSERT_TRUE(t.ended());
    // The first line shows the grace as "3s" through FormatDuration.
    EXPECT_THAT(t.lines(), ElementsAre("batch completed; stopping receiver in 3s", c.last));
  }
}

TEST_F(RunLoopTest, ShutdownWaitsTenSecondsOfClockTimeThenDrawingThenReports) {
  receiver_.closeHangs = true;
  receiver_.published = 2;
  auto shutdown =
      std::async(std::launch::async, [this] { ShutDown(clock_, logger_, receiver_, pairing_); });
  ASSERT_TRUE(
      receiver_.closing.Take(base::Context::WithTimeout(base::Context::Background(), 10s).ctx));
  // Close is waiting on a 10 s budget of clock time. After 9 s the shutdown is still blocked, and
  // the last second releases it.
  clock_.Advance(9s);
  EXPECT_EQ(shutdown.wait_for(20ms), std::future_status::timeout);
  clock_.Advance(1s);
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(receiver_.steps,
              ElementsAre("cancel pairing", "close", "finish drawing", "pairing done"));
  EXPECT_THAT(lines(),
              ElementsAre("receiver shutdown: shut down HTTP server: context deadline exceeded",
                          "published 2 file(s); waiting for the user to finish the ForceWifi "
                          "lease and run the NickelMenu full rescan"));
}

TEST_F(RunLoopTest, AnAcceptedUpdateIsInstalledOnlyAfterACleanShutdown) {
  selfupdate::Summary summary;
  summary.Version = "0.5.0";
  struct Case {
    std::string name;
    bool closeFails;
    base::Error install;
    std::vector<std::string> steps;
    std::string line;
  } cases[] = {
      {"installed", false, {}, {"cancel pairing", "close", "finish drawing", "pairing done", "install 0.5.0"},
       "receiver update activated: 0.5.0"},
      {"rolled back", false, base::Error::Text("update_failed_previous_version_restored"),
       {"cancel pairing", "close", "finish drawing", "pairing done", "install 0.5.0"},
       "receiver update result: update_failed_previous_version_restored"},
      {"unclean shutdown", true, {}, {"cancel pairing", "close", "finish drawing", "pairing done"},
       "receiver update not applied: previous runtime shutdown unconfirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness t;
    t.receiver_.closeHangs = c.closeFails;
    t.receiver_.installResult = c.install;
    auto shutdown = std::async(std::launch::async,
                               [&] { ShutDown(t.clock_, t.logger_, t.receiver_, t.pairing_, summary); });
    if (c.closeFails) {
      ASSERT_TRUE(t.receiver_.closing.Take(
          base::Context::WithTimeout(base::Context::Background(), 10s).ctx));
      // Using the whole budget makes Close fail, which counts as an unclean shutdown.
      t.clock_.Advance(kShutdownBudget);
    }
    ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(t.receiver_.steps, c.steps);
    ASSERT_FALSE(t.lines().empty());
    EXPECT_EQ(t.lines().back(), c.line);
  }
}

TEST_F(RunLoopTest, TheInstallationHasOneHundredSecondsOfClockTime) {
  selfupdate::Summary summary;
  summary.Version = "0.5.0";
  receiver_.installHangs = true;
  auto shutdown =
      std::async(std::launch::async, [&] { ShutDown(clock_, logger_, receiver_, pairing_, summary); });
  ASSERT_TRUE(
      receiver_.installing.Take(base::Context::WithTimeout(base::Context::Background(), 10s).ctx));
  // 99 of the 100 s of kUpdateBudget have passed and the install is still waiting.
  clock_.Advance(99s);
  EXPECT_EQ(shutdown.wait_for(20ms), std::future_status::timeout);
  clock_.Advance(1s);
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(lines(),
              ElementsAre("receiver update result: start candidate: context deadline exceeded"));
}

TEST_F(RunLoopTest, CleanShutdownSaysNothingWithoutPublishedFiles) {
  // Nothing hangs here, so ShutDown runs to the end on the test thread.
  ShutDown(clock_, logger_, receiver_, pairing_);
  EXPECT_THAT(receiver_.steps,
              ElementsAre("cancel pairing", "close", "finish drawing", "pairing done"));
  EXPECT_THAT(lines(), IsEmpty());
}

// Pairing's stop report gets what Close left of the ten seconds, no more, and
// an update is not applied after it.
TEST_F(RunLoopTest, PairingThatDoesNotEndInTheBudgetIsAnUncleanShutdown) {
  // Close returns at once, so WaitDone is left the whole 10 s budget and gives up only when it
  // runs out.
  pairing_.hangs = true;
  selfupdate::Summary summary;
  summary.Version = "0.5.0";
  auto shutdown = std::async(std::launch::async,
                             [&] { ShutDown(clock_, logger_, receiver_, pairing_, summary); });
  ASSERT_TRUE(
      pairing_.waiting.Take(base::Context::WithTimeout(base::Context::Background(), 10s).ctx));
  clock_.Advance(9s);
  EXPECT_EQ(shutdown.wait_for(20ms), std::future_status::timeout);
  clock_.Advance(1s);
  ASSERT_EQ(shutdown.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(receiver_.steps,
              ElementsAre("cancel pairing", "close", "finish drawing", "pairing unconfirmed"));
  EXPECT_THAT(lines(),
              ElementsAre("pairing shutdown unconfirmed; offline TTL remains the fallback",
                          "receiver update not applied: previous runtime shutdown unconfirmed"));
}

}  // namespace
}  // namespace inkrelay::app
