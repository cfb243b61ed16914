/*
 * Tests ManagedDisplay and its logging helpers against a FakeClock and a real temporary directory.
 * The fixture schedules drawings that record their image path, then records each outcome and its
 * failure fields before raising finished_. Each test first waits until a task is asleep in the
 * fake clock, then advances that clock past the one-second wait. qrFailureFields is checked
 * against a table of codes and context states, and logQRCodeResult against exact output lines.
 */
#include "display/managed_display.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/signal.h"
#include "display/fbink.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::display {
namespace {

using base::Context;
using base::Error;
using namespace std::chrono_literals;

// Waits for a raise of s, at most ten seconds.
bool await(base::Signal& s) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10s);
  // Take is given a context that ends on its own, so a task that never reports fails the test
  // instead of hanging it.
  bool got = s.Take(ctx);
  cancel();
  return got;
}

class ManagedDisplayTest : public ::testing::Test {
 protected:

  std::string image(const std::string& name) {
    std::string path = dir_ + "/" + name;
    // The contents are never read: the draw function ignores the file, and only whether the file
    // still exists is checked.
    std::ofstream(path) << "png";
    return path;
  }
  bool exists(const std::string& path) { return std::filesystem::exists(path); }

  // Schedules a drawing that records its image and reports its outcome.
  Error schedule(const std::string& path) {
    // Observer runs before runTask unlinks the image and before taskRunning_ is cleared, so a
    // raise of finished_ alone does not mean the image is gone or the display is idle.
    return display_.scheduleObserved(
        path,
        [this](const Context&, const std::string& p) {
          std::lock_guard lock(mu_);
          drawn_.push_back(p);
          return Error();
        },
        [this](const Context& ctx, const Error& err) {
          {
            std::lock_guard lock(mu_);
            observed_.push_back(err);
            fields_.push_back(err ? qrFailureFields(ctx, err) : QRFailureFields{});
          }
          finished_.Raise();
        });
  }
  // Retries until the display takes the drawing again: the previous task ended.
  Error scheduleWhenIdle(const std::string& path) {
    // 2000 tries with 5ms pauses give up after about ten seconds, matching await's bound.
    for (int i = 0; i < 2000; ++i) {
      Error err = schedule(path);
      if (!err.Is(kDisplayBusy)) return err;
      std::this_thread::sleep_for(5ms);
    }
    return kDisplayBusy;
  }
  std::vector<std::string> drawn() {
    std::lock_guard lock(mu_);
    return drawn_;
  }

  testsupport::TempDir tmp_;
  // Depends on tmp_ being declared, and so constructed, before dir_.
  const std::string dir_ = tmp_.path();
  testsupport::FakeClock clock_;
  platform::LinuxFileSystem fs_;
  std::mutex mu_;
  std::vector<std::string> drawn_;       // Guarded by mu_.
  std::vector<Error> observed_;          // Guarded by mu_.
  std::vector<QRFailureFields> fields_;  // Guarded by mu_.
  base::Signal finished_;
  // Declared last so that it is destroyed first; its destructor joins the task while the clock,
  // file system and recorded vectors the callbacks touch still exist.
  ManagedDisplay display_{fs_, clock_};
};

TEST_F(ManagedDisplayTest, DrawsOneImageAtATimeAfterTheModalGuard) {
  std::string first = image("add-code-1.png");
  std::string second = image("add-code-2.png");
  ASSERT_FALSE(schedule(first));
  // The first task is still in its one-second wait, so taskRunning_ refuses this one.
  EXPECT_TRUE(schedule(second).Is(kDisplayBusy));
  EXPECT_TRUE(exists(second));  // a refused request leaves its image alone
  EXPECT_TRUE(drawn().empty());

  // Confirms the task is blocked in the fake clock's Sleep before advancing it by the full
  // kModalGuard.
  ASSERT_TRUE(clock_.AwaitSleeps(1));
  clock_.Advance(1s);
  ASSERT_TRUE(await(finished_));
  // Also the point after which the first image is surely unlinked: the display takes a new task
  // only once the previous task has cleared taskRunning_, which it does after the unlink.
  ASSERT_FALSE(scheduleWhenIdle(second));
  EXPECT_EQ(drawn(), std::vector<std::string>{first});
  EXPECT_FALSE(exists(first));

  // Two, as the first task's sleep is counted as well.
  ASSERT_TRUE(clock_.AwaitSleeps(2));
  clock_.Advance(1s);
  ASSERT_TRUE(await(finished_));
  // No deadline here, so close waits for the task to finish; it was already finished, so close
  // returns at once.
  EXPECT_FALSE(display_.close(Context::Background()));
  EXPECT_EQ(drawn(), (std::vector<std::string>{first, second}));
  EXPECT_FALSE(exists(second));
  std::lock_guard lock(mu_);
  EXPECT_FALSE(observed_[0]);
  EXPECT_FALSE(observed_[1]);
}

TEST_F(ManagedDisplayTest, ClosingDuringTheModalGuardCancelsWithoutDrawing) {
  std::string first = image("add-code-1.png");
  ASSERT_FALSE(schedule(first));
  // Close cancels the task's context during its wait, so the task never draws; close returns only
  // after the observer and the unlink have run, so no await is needed before the checks.
  EXPECT_FALSE(display_.close(Context::Background()));

  EXPECT_TRUE(drawn().empty());
  EXPECT_FALSE(exists(first));
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(observed_.size(), 1u);
    EXPECT_EQ(qrFailureCode(observed_[0]), kQRModalGuard);
    EXPECT_EQ(fields_[0].stage, "modal_guard");
    EXPECT_EQ(fields_[0].reason, "cancelled");
  }

  std::string later = image("add-code-2.png");
  EXPECT_TRUE(schedule(later).Is(kDisplayClosing));
  EXPECT_TRUE(exists(later));
  EXPECT_FALSE(display_.close(Context::Background()));  // closing again is harmless
}

TEST_F(ManagedDisplayTest, CloseGivesUpWhenItsContextEnds) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  base::Signal started;
  std::string path = image("add-code-1.png");
  ASSERT_FALSE(display_.scheduleObserved(
      path,
      [&](const Context&, const std::string&) {
        started.Raise();
        // Ignores the task's context, so taskRunning_ stays true past close's 50ms deadline.
        released.wait();  // a drawing that does not heed cancellation
        return Error();
      },
      [](const Context&, const Error&) {}));
  ASSERT_TRUE(clock_.AwaitSleeps(1));
  clock_.Advance(1s);
  ASSERT_TRUE(await(started));

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // Close stops waiting when its own context ends and reports that context's error, though the
  // task is still running.
  EXPECT_TRUE(display_.close(ctx).Is(base::kDeadlineExceeded));
  cancel();
  release.set_value();
  // Once the drawing is released, a close with no deadline waits for the task, and the image is
  // unlinked by the time it returns.
  EXPECT_FALSE(display_.close(Context::Background()));
  EXPECT_FALSE(exists(path));
}

TEST(QRFailureFieldsTest, StageAndReason) {
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // A zero timeout makes this context already expired; release is called only after the cases have
  // used it.
  auto [expired, release] = Context::WithTimeout(Context::Background(), 0ns);
  const Context live = Context::Background();
  // Every case built by run has code kQRFBInkRun, so its stage is fbink_run and its reason comes
  // from the cause unless a deadline or a cancellation overrides it.
  auto run = [](Error cause, Error ctxErr = {}) {
    return qrDisplayError(kQRFBInkRun, cause, ctxErr);
  };

  struct Case {
    std::string name;
    Error err;
    Context ctx;
    std::string stage;
    std::string reason;
  };
  // The override checks run after the code lookup and test the deadline before the cancellation.
  // For example, a deadline error checked under a cancelled context gives timeout. An error whose
  // code is outside the table keeps the default stage draw, and its reason changes only through
  // the context.
  std::vector<Case> cases = {
      {"layout", qrDisplayError(kQRLayoutCheck, {}, {}), live, "layout_check", "invalid_layout"},
      {"open", qrDisplayError(kQRImageOpen, {}, {}), live, "image_open", "unreadable"},
      {"decode", qrDisplayError(kQRImageDecode, {}, {}), live, "image_decode", "invalid_png"},
      {"size", qrDisplayError(kQRImageSize, {}, {}), live, "image_size", "size_changed"},
      {"probe", qrDisplayError(kQRCanvasProbe, {}, {}), live, "canvas_probe", "probe_failed"},
      {"state", qrDisplayError(kQRCanvasState, {}, {}), live, "canvas_state", "invalid_state"},
      {"missing layout", qrDisplayError(kQRMissingLayout, {}, {}), live, "canvas_check",
       "missing_layout"},
      {"canvas", qrDisplayError(kQRCanvasChanged, {}, {}), live, "canvas_check", "canvas_changed"},
      {"guard", qrDisplayError(kQRModalGuard, {}, {}), live, "modal_guard", "unknown"},
      {"wait delay", run(platform::kWaitDelayExpired), live, "fbink_run", "subprocess_wait_delay"},
      {"exit", run(Error::Detail(platform::kProcessExit, "exit status 1")), live, "fbink_run",
       "subprocess_exit"},
      {"start", run(Error::Detail(platform::kProcessStart, "/x: permission denied")), live,
       "fbink_run", "subprocess_start"},
      {"lookup", run(Error::Detail(platform::kCommandNotFound, "fbink")), live, "fbink_run",
       "subprocess_start"},
      {"other", run(Error::Text("pipe")), live, "fbink_run", "subprocess_error"},
      {"killed at the deadline",
       run(Error::Detail(platform::kProcessExit, "signal: killed"), base::kDeadlineExceeded), live,
       "fbink_run", "timeout"},
      {"killed on close", run(Error::Detail(platform::kProcessExit, "signal: killed")), cancelled,
       "fbink_run", "cancelled"},
      {"deadline wins over cancel", run(Error(base::kDeadlineExceeded)), cancelled, "fbink_run",
       "timeout"},
      {"guard cut short", qrDisplayError(kQRModalGuard, base::kCanceled, base::kCanceled),
       cancelled, "modal_guard", "cancelled"},
      {"foreign error", Error::Text("no screen"), live, "draw", "unknown"},
      {"foreign error after the deadline", Error::Text("no screen"), expired, "draw", "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QRFailureFields f = qrFailureFields(c.ctx, c.err);
    EXPECT_EQ(f.stage, c.stage);
    EXPECT_EQ(f.reason, c.reason);
  }
  release();
}

TEST(LogQRCodeResultTest, Lines) {
  std::vector<std::string> lines;
  // The fixed time function makes each line exactly the prefix, a timestamp, the message and a
  // newline.
  base::Logger log(
      "receiver: ", true, [&](std::string_view line) { lines.emplace_back(line); },
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)); });
  logQRCodeResult(log, Context::Background(), {});
  // kQRImageSize selects its row of kFailureFields, so the stage is image_size and the reason is
  // size_changed.
  logQRCodeResult(log, Context::Background(), qrDisplayError(kQRImageSize, {}, {}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "receiver: 2026/01/01 00:00:00 connection_display: qr_fbink_ok\n",
                "receiver: 2026/01/01 00:00:00 connection_display: qr_fbink_failed_or_cancelled "
                "stage=image_size reason=size_changed\n",
            }));
}

}  // namespace
}  // namespace inkrelay::display
