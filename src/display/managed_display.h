#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/clock.h"
#include "platform/filesystem.h"

namespace inkrelay::display {

inline constexpr base::Sentinel kDisplayClosing{"display is closing"};
inline constexpr base::Sentinel kDisplayBusy{"display busy"};

// The receiver's drawing scheduler: at most one drawing at a time, each on a
// task of its own that starts drawing one second after it was scheduled (so
// that the launcher's modal dialog is on screen by then) and ends within four
// seconds. The image is consumed: it is deleted after every attempt, drawn or
// not, but not when scheduling is refused. Idle, drawing or closed; closed is
// final.
//
// Thread-safe. The lock is taken after the server's state lock and is never
// held while waiting; the task takes no lock of the server.
class ManagedDisplay {
 public:
  using DrawFunc = std::function<base::Error(const base::Context&, const std::string& imagePath)>;
  // Told the task's context and the drawing's result; must only log.
  using Observer = std::function<void(const base::Context&, const base::Error&)>;

  // fs deletes the images; clock times the one-second wait. Both must outlive
  // the display.
  ManagedDisplay(platform::FileSystem& fs, platform::Clock& clock);
  ManagedDisplay(const ManagedDisplay&) = delete;
  ManagedDisplay& operator=(const ManagedDisplay&) = delete;
  // Cancels a running task and waits for it.
  ~ManagedDisplay();

  // Starts a drawing task for imagePath under a fresh four-second context (not
  // the caller's). Refused with kDisplayClosing once closed and with
  // kDisplayBusy while a task runs. A task whose context ends before the
  // one-second wait is over does not draw: its result is a qrDisplayError with
  // code kQRModalGuard.
  base::Error scheduleObserved(std::string imagePath, DrawFunc draw, Observer observer);

  // Refuses every later request, cancels the current task, and waits until it
  // has finished or ctx ends (then returns ctx's error). Repeatable: the run
  // loop closes once more without a deadline to wait for the task.
  base::Error close(const base::Context& ctx);

 private:
  void runTask(const base::Context& ctx, std::chrono::steady_clock::time_point drawAt,
               const std::string& imagePath, const DrawFunc& draw, const Observer& observer);

  platform::FileSystem& fs_;
  platform::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;           // Guarded by mu_.
  bool taskRunning_ = false;      // Guarded by mu_.
  std::function<void()> cancel_;  // cancels the current or last task. Guarded by mu_.
  std::thread task_;              // the current or last task. Guarded by mu_.
};

// Where a drawing outcome is logged: the stage that failed and why.
struct QRFailureFields {
  std::string_view stage;
  std::string_view reason;
};
// Stage and reason of a failed drawing: by the qrDisplayError's code, with the
// reason "timeout" or "cancelled" when err or the task's context shows a
// deadline or a cancellation.
QRFailureFields qrFailureFields(const base::Context& ctx, const base::Error& err);

// The observer for the receiver's drawings: "connection_display: qr_fbink_ok",
// or "connection_display: qr_fbink_failed_or_cancelled stage=%s reason=%s".
void logQRCodeResult(const base::Logger& log, const base::Context& ctx, const base::Error& err);

}  // namespace inkrelay::display
