#include "display/managed_display.h"

#include <chrono>
#include <cstdint>
#include <iterator>

#include "display/fbink.h"
#include "platform/process.h"

namespace inkrelay::display {

using base::Context;
using base::Error;
using namespace std::chrono_literals;

namespace {

// The launcher opens its modal dialog after the command that scheduled the
// drawing has printed; drawing earlier would be painted over.
constexpr auto kModalGuard = 1s;
// A drawing may hold the screen this long at most, the wait included.
constexpr auto kDrawingBound = 4s;

std::string_view fbinkRunReason(const Error& err) {
  if (err.Is(platform::kWaitDelayExpired)) return "subprocess_wait_delay";
  if (err.Is(platform::kProcessExit)) return "subprocess_exit";
  if (err.Is(platform::kCommandNotFound) || err.Is(platform::kProcessStart)) {
    return "subprocess_start";
  }
  return "subprocess_error";
}

// Stage and reason by failure code, from kQRLayoutCheck on; kQRFBInkRun's
// reason depends on how the drawing program failed.
constexpr QRFailureFields kFailureFields[] = {
    {"layout_check", "invalid_layout"},
    {"image_open", "unreadable"},
    {"image_decode", "invalid_png"},
    {"image_size", "size_changed"},
    {"canvas_probe", "probe_failed"},
    {"canvas_state", "invalid_state"},
    {"canvas_check", "missing_layout"},
    {"canvas_check", "canvas_changed"},
    {"fbink_run", ""},
    {"modal_guard", "unknown"},
};

}  // namespace

ManagedDisplay::ManagedDisplay(platform::FileSystem& fs, platform::Clock& clock)
    : fs_(fs), clock_(clock) {}

ManagedDisplay::~ManagedDisplay() {
  std::thread task;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (cancel_) cancel_();
    task = std::move(task_);
  }
  if (task.joinable()) task.join();
}

Error ManagedDisplay::scheduleObserved(std::string imagePath, DrawFunc draw, Observer observer) {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return kDisplayClosing;
    if (taskRunning_) return kDisplayBusy;
    // A root of its own: the request that scheduled the drawing is answered
    // long before the drawing begins.
    auto [ctx, cancel] = clock_.WithTimeout(Context::Background(), kDrawingBound);
    cancel_ = cancel;
    taskRunning_ = true;
    finished = std::move(task_);
    auto drawAt = clock_.Steady() + kModalGuard;
    task_ = std::thread([this, ctx, cancel, drawAt, path = std::move(imagePath),
                         draw = std::move(draw), observer = std::move(observer)] {
      runTask(ctx, drawAt, path, draw, observer);
      cancel();
      {
        std::lock_guard done(mu_);
        taskRunning_ = false;
      }
      cv_.notify_all();
    });
  }
  // The previous task has already reported itself done; only its thread is left.
  if (finished.joinable()) finished.join();
  return {};
}

void ManagedDisplay::runTask(const Context& ctx, std::chrono::steady_clock::time_point drawAt,
                             const std::string& imagePath, const DrawFunc& draw,
                             const Observer& observer) {
  Error result;
  // Counted from the scheduling, not from whenever this thread got going.
  bool waited = clock_.Sleep(ctx, drawAt - clock_.Steady());
  if (!waited || ctx.Done()) {
    result = qrDisplayError(kQRModalGuard, ctx.Err(), ctx.Err());
  } else {
    result = draw(ctx, imagePath);
  }
  observer(ctx, result);
  // The image is consumed by the attempt; a missing one is fine.
  (void)fs_.Unlink(imagePath);
}

Error ManagedDisplay::close(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (cancel_) cancel_();
  }
  // Registered outside the lock: an ended context runs the callback at once.
  uint64_t id = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool finished;
  {
    std::unique_lock lock(mu_);
    while (taskRunning_ && !ctx.Done()) {
      if (auto deadline = ctx.Deadline()) {
        cv_.wait_until(lock, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
    finished = !taskRunning_;
  }
  ctx.RemoveCallback(id);
  return finished ? Error() : ctx.Err();
}

QRFailureFields qrFailureFields(const Context& ctx, const Error& err) {
  QRFailureFields f{"draw", "unknown"};
  uint8_t code = qrFailureCode(err);
  if (code == kQRFBInkRun) {
    f = {"fbink_run", fbinkRunReason(err)};
  } else if (code >= 1 && code <= std::size(kFailureFields)) {
    f = kFailureFields[code - 1];
  }
  Error ctxErr = ctx.Err();
  if (err.Is(base::kDeadlineExceeded) || ctxErr.Is(base::kDeadlineExceeded)) {
    f.reason = "timeout";
  } else if (err.Is(base::kCanceled) || ctxErr.Is(base::kCanceled)) {
    f.reason = "cancelled";
  }
  return f;
}

void logQRCodeResult(const base::Logger& log, const Context& ctx, const Error& err) {
  if (!err) {
    log.Print("connection_display: qr_fbink_ok");
    return;
  }
  QRFailureFields f = qrFailureFields(ctx, err);
  log.Printf("connection_display: qr_fbink_failed_or_cancelled stage={} reason={}", f.stage,
             f.reason);
}

}  // namespace inkrelay::display
