// The end of a Server: its serving task's outcome, Close and the removal of
// what the session owns.

#include "base/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "receiver/batch_plan.h"
#include "receiver/server.h"

namespace inkrelay::receiver {

using base::Error;

namespace {

// The session file is a few hundred bytes; anything far larger is not ours.
constexpr int64_t kSessionFileReadLimit = 1 << 20;
// How often Close looks whether a publication has given the upload token back.
constexpr auto kSlotPollInterval = std::chrono::milliseconds(5);

// Removes a file tree without following links. Best effort: the caller only
// tidies up.
void removeTree(platform::FileSystem& fs, const std::string& path) {
  auto info = fs.Lstat(path);
  if (!info) return;
  if (info->IsDir()) {
    if (auto names = fs.ReadDir(path)) {
      for (const auto& name : *names) removeTree(fs, path + "/" + name);
    }
    (void)fs.Rmdir(path);  // What remains is left for the next run's cleanup.
    return;
  }
  (void)fs.Unlink(path);  // As above.
}

}  // namespace

void ErrorQueue::CloseWith(Error err) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = std::move(err);
  }
  ended_.Raise();
}

bool ErrorQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error ErrorQueue::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Error Server::Close(const base::Context& ctx) {
  std::lock_guard once(closeMu_);
  if (closed_) return {};
  closed_ = true;

  std::unique_ptr<PairingControl> control;
  {
    std::lock_guard lock(controlMu_);
    state_.BeginClosing();
    control = std::move(pairingControl_);
  }

  Error kept = display_.close(ctx);
  if (control) {
    Error err = control->Close(ctx);
    if (!kept) kept = err;
  }
  if (httpServer_) {
    Error err = shutdownHTTP(ctx);
    if (!kept) kept = err;
  }
  if (serving_) serving_->Join();
  removeOwnedState(ctx);
  return kept;
}

void Server::removeStagingDirectory(const base::Context& ctx) {
  // A completion forced off its connection may still be renaming files out
  // of staging, and a cut upload may still be storing its file: wait for it
  // to give the token back, as long as the budget allows. The token is kept,
  // so nothing starts afterwards.
  while (!uploadSlot_.TryTake(SlotHolder::kClose)) {
    if (ctx.WaitFor(kSlotPollInterval)) {
      const bool publishing = uploadSlot_.Holder() == SlotHolder::kCompletion;
      config_.Logger->Printf("upload stage=close outcome=kept reason=\"{}\"",
                             publishing ? "publication still running" : "upload still running");
      return;  // The lock goes with the server, after the request's thread.
    }
  }
  platform::FileSystem& fs = *env_.FS;
  if (fs.Lstat(batchPlanPath(state_.Files().StagingDirectory))) {
    // Files of this batch may be in the library already; the next start
    // finishes the publication instead of losing the rest.
    config_.Logger->Print(
        "upload stage=close outcome=kept reason=\"publication plan left for the next start\"");
  } else {
    removeTree(fs, state_.Files().StagingDirectory);
  }
  uploadRootLock_.reset();
}

void Server::removeOwnedState(const base::Context& ctx) {
  platform::FileSystem& fs = *env_.FS;
  removeStagingDirectory(ctx);
  state_.StopWritingFiles();
  auto text = platform::readFileBounded(fs, config_.SessionFile, kSessionFileReadLimit);
  if (!text) return;
  auto record = control::ParseSessionRecord(*text);
  // A newer run may have replaced the files; only ours are removed.
  if (!record || record->Ticket != state_.Ticket()) return;
  (void)fs.Unlink(
      config_.SessionFile);  // Removal failures leave stale files that the next run overwrites.
  (void)fs.Unlink(config_.StatusFile);
  (void)fs.Unlink(config_.PairingImageFile);
}

}  // namespace inkrelay::receiver
