/*
 * Keeps a receiver session's mutable state behind one mutex: the count of running operations,
 * closing and completed flags, an update that is busy or on probation, the current batch's
 * uploaded names, and receipts of finished batches. Most changes end in writeStateLocked, which
 * derives the state word and counters and rewrites the session and status files until
 * StopWritingFiles is called. Many mutators raise seams_.Changed after the lock is released.
 * Callers pair BeginOperation with EndOperation (OperationEnd does this on scope exit), and
 * BeginUpdate with AcceptUpdate or EndUpdate. A batch moves through CheckUploadBatch,
 * RecordUpload, ClaimBatch, then RecordPublished or RecordMovedNotDurable.
 */
#include "receiver/session_state.h"

#include "base/log.h"
#include "base/text.h"
#include "platform/clock.h"
#include "receiver/http_front.h"
#include "receiver/upload_request.h"

namespace inkrelay::receiver {

using base::Error;

namespace {

// The busy and stop refusals share status 409 and code receiver_busy and differ only in message.
// The closing refusal uses receiver_closing, with the same message as the fixture's kClosing.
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

// Ending in the destructor means a scope holding an OperationEnd lowers the count on every exit
// path, including early returns and exceptions.
OperationEnd::~OperationEnd() { state.EndOperation(); }

SessionState::SessionState(SessionSeams seams, Session initial, std::chrono::nanoseconds ttl,
                           SessionFiles files, std::string probation)
    : seams_(seams),
      ttl_(ttl),
      files_(std::move(files)),
      ticket_(initial.Ticket),
      session_(std::move(initial)) {
  // A non-empty probation starts the session as if an update were running. updateBusy_ refuses new
  // operations, and the count of 1 blocks idle and requested stops until ControlUpdate activates
  // it with the matching nonce.
  if (!probation.empty()) {
    updateBusy_ = true;
    updateProbation_ = std::move(probation);
    activeOperations_ = 1;
  }
}

Error SessionState::BeginOperation() {
  auto begun = BeginOperationKeepingDeadline();
  return begun ? Error() : begun.error();
}

// Returns the deadline as it was before this operation extended it, so the caller can put it back
// with EndOperationUnextended. A busy update is checked first, so it wins over closing. An expiry
// that equals now still admits the operation. With a 1 h ttl, an operation begun 59 min after
// start moves the deadline to 1 h 59 min after start.
base::Result<std::chrono::system_clock::time_point> SessionState::BeginOperationKeepingDeadline() {
  std::chrono::system_clock::time_point before;
  {
    std::lock_guard lock(mu_);
    if (updateBusy_) return base::Fail(busyUpdating());
    auto now = seams_.Clock.Now();
    if (closing_ || now > session_.ExpiresAt) return base::Fail(closingRefusal());
    before = session_.ExpiresAt;
    ++activeOperations_;
    extendIdleDeadlineLocked(now);
  }
  // Raised after the lock is released, so a handler that reads the state does not run under mu_.
  seams_.Changed.Raise();
  return before;
}

// The count stops at zero, so an extra end cannot underflow. The deadline is set again from now,
// so idle time counts from when the last operation ended.
void SessionState::EndOperation() {
  {
    std::lock_guard lock(mu_);
    if (activeOperations_ > 0) --activeOperations_;
    extendIdleDeadlineLocked(seams_.Clock.Now());
  }
  seams_.Changed.Raise();
}

// Puts back a given deadline instead of extending it, typically the one
// BeginOperationKeepingDeadline returned, so the operation leaves no extension behind.
void SessionState::EndOperationUnextended(std::chrono::system_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    if (activeOperations_ > 0) --activeOperations_;
    session_.Active = activeOperations_ > 0;
    session_.ExpiresAt = deadline;
    writeStateLocked();
  }
  seams_.Changed.Raise();
}

void SessionState::extendIdleDeadlineLocked(std::chrono::system_clock::time_point now) {
  session_.Active = activeOperations_ > 0;
  // ttl_ is in nanoseconds and is cast to the system clock's tick, which truncates it if that tick
  // is coarser.
  session_.ExpiresAt = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl_);
  writeStateLocked();
}

// The state word is derived each time, in this precedence: closing or completed, then receiving
// when any operation runs, then ready. Pending counts distinct uploaded names. After
// StopWritingFiles the snapshot in memory still updates, but no file is written. Write errors are
// logged and not returned, so the state change stands.
void SessionState::writeStateLocked() {
  session_.Published = publishedCount_;
  session_.Pending = static_cast<int64_t>(uploaded_.size());
  if (closing_ || completed_) {
    session_.State = kStateClosing;
  } else if (activeOperations_ > 0) {
    session_.State = kStateReceiving;
  } else {
    session_.State = kStateReady;
  }
  if (filesRemoved_) return;
  if (Error err =
          control::writeSessionFile(seams_.FS, seams_.Random, files_.SessionFile, session_)) {
    seams_.Logger.Printf("session stage=extend outcome=error target=session error={}",
                         base::Quote(err.text()));
  }
  if (Error err = writeStatusFile(seams_.FS, seams_.Random, files_.StatusFile, session_,
                                  files_.StagingDirectory, files_.LibraryDirectory,
                                  files_.PairingImageFile)) {
    seams_.Logger.Printf("session stage=extend outcome=error target=status error={}",
                         base::Quote(err.text()));
  }
}

// A stop is refused while anything runs or uploaded files await publishing. The files are
// rewritten in the closing state, but Changed is not raised.
Error SessionState::RequestStop() {
  std::lock_guard lock(mu_);
  if (activeOperations_ > 0 || !uploaded_.empty()) return stopRefusal();
  closing_ = true;
  discoveryUnavailable_ = true;
  writeStateLocked();
  return {};
}

bool SessionState::RequestIdleStop(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  // Idle stop needs now at or past the deadline; TicketValid still accepts a ticket at exactly
  // that instant.
  if (activeOperations_ > 0 || now < session_.ExpiresAt) return false;
  closing_ = true;
  discoveryUnavailable_ = true;
  writeStateLocked();
  return true;
}

// Sets only the flags: no files are written and Changed is not raised.
void SessionState::BeginClosing() {
  std::lock_guard lock(mu_);
  discoveryUnavailable_ = true;
  closing_ = true;
}

void SessionState::StopWritingFiles() {
  std::lock_guard lock(mu_);
  filesRemoved_ = true;
}

void SessionState::EndDiscovery() {
  std::lock_guard lock(mu_);
  discoveryUnavailable_ = true;
}

bool SessionState::Discoverable() {
  std::lock_guard lock(mu_);
  return !discoveryUnavailable_;
}

// The schedule runs under the lock, so closing cannot start between the check and the scheduling.
// The callback must therefore not call any of these locking methods.
bool SessionState::IfNotClosing(const std::function<void()>& schedule) {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  schedule();
  return true;
}

bool SessionState::TicketValid(std::string_view presented) {
  // The ticket is compared before locking; ticket_ is set only in the constructor.
  if (!ticketMatches(presented, ticket_)) return false;
  std::lock_guard lock(mu_);
  // A running operation keeps its ticket valid past the idle deadline.
  return activeOperations_ > 0 || !(seams_.Clock.Now() > session_.ExpiresAt);
}

Expiry SessionState::ExpiryState() {
  std::lock_guard lock(mu_);
  return Expiry{session_.ExpiresAt, activeOperations_ > 0};
}

int64_t SessionState::PublishedCount() {
  std::lock_guard lock(mu_);
  return publishedCount_;
}

bool SessionState::UpdateInProbation() {
  std::lock_guard lock(mu_);
  return !updateProbation_.empty();
}

// An update needs a fully idle, open session: nothing running, nothing uploaded, not expired. It
// counts as an operation, and updateBusy_ makes BeginOperation refuse while it lasts.
Error SessionState::BeginUpdate() {
  {
    std::lock_guard lock(mu_);
    const auto now = seams_.Clock.Now();
    if (closing_ || completed_ || updateBusy_ || activeOperations_ > 0 || !uploaded_.empty() ||
        now > session_.ExpiresAt) {
      return busyUpdating();
    }
    updateBusy_ = true;
    ++activeOperations_;
    extendIdleDeadlineLocked(now);
  }
  seams_.Changed.Raise();
  return {};
}

// For an update given up: busy is cleared first, so the session can take operations again once
// EndOperation drops the count.
void SessionState::EndUpdate() {
  {
    std::lock_guard lock(mu_);
    updateBusy_ = false;
  }
  EndOperation();
}

// Closes the session and drops the update's operation, but keeps updateBusy_ set so that
// UpdateQuiescent can report true.
void SessionState::AcceptUpdate() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    discoveryUnavailable_ = true;
    if (activeOperations_ > 0) --activeOperations_;
    writeStateLocked();
  }
  seams_.Changed.Raise();
}

bool SessionState::UpdateQuiescent() {
  std::lock_guard lock(mu_);
  return closing_ && updateBusy_ && activeOperations_ == 0 && uploaded_.empty();
}

bool SessionState::Closing() {
  std::lock_guard lock(mu_);
  return closing_;
}

// Without activate, this only reports the current probation nonce through probation. Activating
// needs a non-empty probation equal to nonce. Activation clears it, frees the busy flag, drops the
// operation the constructor counted and restarts the idle deadline; probation then comes back
// empty.
SessionState::UpdateControl SessionState::ControlUpdate(bool activate, std::string_view nonce,
                                                        std::string& probation) {
  bool activated = false;
  {
    std::lock_guard lock(mu_);
    if (closing_) return UpdateControl::Closing;
    if (activate) {
      if (updateProbation_.empty() || nonce != updateProbation_) return UpdateControl::Mismatch;
      updateProbation_.clear();
      updateBusy_ = false;
      if (activeOperations_ > 0) --activeOperations_;
      extendIdleDeadlineLocked(seams_.Clock.Now());
      activated = true;
    }
    probation = updateProbation_;
  }
  if (activated) seams_.Changed.Raise();
  return UpdateControl::Done;
}

Session SessionState::Snapshot() {
  std::lock_guard lock(mu_);
  return session_;
}

bool SessionState::Completed() {
  std::lock_guard lock(mu_);
  return completed_;
}

Error SessionState::CheckUploadBatch(const std::string& batch) {
  std::lock_guard lock(mu_);
  // A batch whose files are already in the library takes no more, and none
  // other starts before its completion is through.
  const bool published = movedNotDurable_ || (!batch.empty() && batchReceipts_.contains(batch));
  return checkUploadBatch(batch, batchID_, !uploaded_.empty(), published, batchReceipts_.size());
}

// The batch ID is replaced by the latest upload's batch. A repeated name stays one entry, so
// Pending does not double-count it.
void SessionState::RecordUpload(const std::string& batch, const std::string& name) {
  std::lock_guard lock(mu_);
  batchID_ = batch;
  uploaded_.insert(name);
}

// Checks run in this order: a receipt replays its stored count even after completion; a batch
// other than the current one conflicts (an empty batch matches an empty current ID); a completed
// session reports the total published; moved files finish with the recorded count; no uploads is
// Empty; otherwise the uploaded names are handed out to publish.
BatchClaim SessionState::ClaimBatch(const std::string& batch) {
  std::lock_guard lock(mu_);
  BatchClaim claim;
  if (auto receipt = batchReceipts_.find(batch);
      !batch.empty() && receipt != batchReceipts_.end()) {
    claim.Result = BatchClaim::Outcome::Replay;
    claim.Count = receipt->second;
  } else if (batch != batchID_) {
    claim.Result = BatchClaim::Outcome::Conflict;
  } else if (completed_) {
    claim.Result = BatchClaim::Outcome::SessionClosed;
    claim.Count = publishedCount_;
  } else if (movedNotDurable_) {
    claim.Result = BatchClaim::Outcome::Finish;
    claim.Count = *movedNotDurable_;
  } else if (uploaded_.empty()) {
    claim.Result = BatchClaim::Outcome::Empty;
  } else {
    claim.Result = BatchClaim::Outcome::Publish;
    claim.Names.assign(uploaded_.begin(), uploaded_.end());
  }
  return claim;
}

// closing is assigned, not OR-ed, into completed_. The count is stored under the batch so a
// repeated claim replays it. No files are written and Changed is not raised here.
void SessionState::RecordPublished(const std::string& batch, int64_t count, bool closing) {
  std::lock_guard lock(mu_);
  completed_ = closing;
  if (closing) discoveryUnavailable_ = true;
  publishedCount_ += count;
  uploaded_.clear();
  movedNotDurable_.reset();
  batchID_.clear();
  if (!batch.empty()) batchReceipts_[batch] = count;
}

// Keeps the count so that a later claim of the same batch gets Finish rather than publishing
// again. Clearing uploaded_ makes Pending show 0 in the files written next.
void SessionState::RecordMovedNotDurable(int64_t count) {
  std::lock_guard lock(mu_);
  movedNotDurable_ = count;
  uploaded_.clear();
  writeStateLocked();
}

}  // namespace inkrelay::receiver
