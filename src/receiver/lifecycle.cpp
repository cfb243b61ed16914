// The end of a Server: its serving task's outcome, Close and the removal of
// what the session owns.

#include "base/text.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "receiver/server.h"

namespace inkrelay::receiver {

using base::Error;

namespace {

// The session file is a few hundred bytes; anything far larger is not ours.
constexpr int64_t kSessionFileReadLimit = 1 << 20;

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
  removeOwnedState();
  return kept;
}

void Server::removeOwnedState() {
  platform::FileSystem& fs = *env_.FS;
  removeTree(fs, state_.Files().StagingDirectory);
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
