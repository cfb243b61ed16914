// Session state of the Server: operation accounting, the sliding idle
// deadline, the state files, stops and Close.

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

Error busyUpdating() {
  return Error::Api(409, "receiver_busy", "接收器正在传输、处理批次或更新，请完成当前操作后再试");
}

Error closingRefusal() {
  return Error::Api(409, "receiver_closing", "接收器正在关闭，请重新开启无线传输");
}

Error stopRefusal() {
  return Error::Api(409, "receiver_busy", "仍在接收、发布或有未完成批次；没有关闭接收器");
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

Error Server::beginOperation() {
  {
    std::lock_guard lock(stateMu_);
    if (updateBusy_) return busyUpdating();
    auto now = env_.Clock->Now();
    if (closing_ || now > session_.ExpiresAt) return closingRefusal();
    ++activeOperations_;
    extendIdleDeadlineLocked(now);
  }
  lifecycleChanged_.Raise();
  return {};
}

void Server::endOperation() {
  {
    std::lock_guard lock(stateMu_);
    if (activeOperations_ > 0) --activeOperations_;
    extendIdleDeadlineLocked(env_.Clock->Now());
  }
  lifecycleChanged_.Raise();
}

void Server::extendIdleDeadlineLocked(std::chrono::system_clock::time_point now) {
  session_.Active = activeOperations_ > 0;
  session_.ExpiresAt =
      now + std::chrono::duration_cast<std::chrono::system_clock::duration>(config_.SessionTTL);
  writeStateLocked();
}

void Server::writeStateLocked() {
  session_.Published = publishedCount_;
  session_.Pending = static_cast<int64_t>(uploaded_.size());
  if (closing_ || completed_) {
    session_.State = kStateClosing;
  } else if (activeOperations_ > 0) {
    session_.State = kStateReceiving;
  } else {
    session_.State = kStateReady;
  }
  if (Error err = control::writeSessionFile(*env_.FS, *env_.Random, config_.SessionFile, session_)) {
    config_.Logger->Printf("session stage=extend outcome=error target=session error={}",
                           base::Quote(err.text()));
  }
  if (Error err =
          writeStatusFile(*env_.FS, *env_.Random, config_.StatusFile, session_, stagingDirectory_,
                          config_.LibraryDirectory, config_.PairingImageFile)) {
    config_.Logger->Printf("session stage=extend outcome=error target=status error={}",
                           base::Quote(err.text()));
  }
}

Error Server::requestStop() {
  std::lock_guard lock(stateMu_);
  if (activeOperations_ > 0 || !uploaded_.empty()) return stopRefusal();
  closing_ = true;
  discoveryUnavailable_ = true;
  writeStateLocked();
  return {};
}

bool Server::RequestIdleStop(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(stateMu_);
  if (activeOperations_ > 0 || now < session_.ExpiresAt) return false;
  closing_ = true;
  discoveryUnavailable_ = true;
  writeStateLocked();
  return true;
}

Expiry Server::ExpiryState() {
  std::lock_guard lock(stateMu_);
  return Expiry{session_.ExpiresAt, activeOperations_ > 0};
}

int64_t Server::PublishedCount() {
  std::lock_guard lock(stateMu_);
  return publishedCount_;
}

Session Server::SessionSnapshot() {
  std::lock_guard lock(stateMu_);
  return session_;
}

Error Server::Close(const base::Context& ctx) {
  std::lock_guard once(closeMu_);
  if (closed_) return {};
  closed_ = true;

  std::unique_ptr<PairingControl> control;
  {
    std::lock_guard lock(stateMu_);
    discoveryUnavailable_ = true;
    closing_ = true;
    control = std::move(pairingControl_);
  }

  Error kept = display_->close(ctx);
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
  // of staging: wait for it to give the token back, as long as the budget
  // allows. The token is kept, so nothing starts afterwards.
  while (uploadSlot_.exchange(true)) {
    if (ctx.WaitFor(kSlotPollInterval)) {
      config_.Logger->Print("upload stage=close outcome=kept reason=\"publication still running\"");
      return;  // The lock goes with the server, after the publication's thread.
    }
  }
  platform::FileSystem& fs = *env_.FS;
  if (fs.Lstat(batchPlanPath(stagingDirectory_))) {
    // Files of this batch may be in the library already; the next start
    // finishes the publication instead of losing the rest.
    config_.Logger->Print(
        "upload stage=close outcome=kept reason=\"publication plan left for the next start\"");
  } else {
    removeTree(fs, stagingDirectory_);
  }
  uploadRootLock_.reset();
}

void Server::removeOwnedState(const base::Context& ctx) {
  platform::FileSystem& fs = *env_.FS;
  removeStagingDirectory(ctx);
  auto text = platform::readFileBounded(fs, config_.SessionFile, kSessionFileReadLimit);
  if (!text) return;
  auto record = control::ParseSessionRecord(*text);
  // A newer run may have replaced the files; only ours are removed.
  if (!record || record->Ticket != ticket_) return;
  (void)fs.Unlink(
      config_.SessionFile);  // Removal failures leave stale files that the next run overwrites.
  (void)fs.Unlink(config_.StatusFile);
  (void)fs.Unlink(config_.PairingImageFile);
}

}  // namespace inkrelay::receiver
