#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "display/draw_request.h"
#include "receiver/state_files.h"

namespace inkrelay::base {
class Logger;
}  // namespace inkrelay::base

namespace inkrelay::platform {
class Clock;
class FileSystem;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::receiver {

// What ExpiryState reports: the idle deadline and whether operations run.
struct Expiry {
  std::chrono::system_clock::time_point ExpiresAt;
  bool Active = false;
};

// Where a session lives on disk: the files that mirror its state, its staging
// directory and the library it publishes into.
struct SessionFiles {
  std::string SessionFile;
  std::string StatusFile;
  std::string StagingDirectory;
  std::string LibraryDirectory;
  std::string PairingImageFile;
};

// What the session uses outside itself; everything must outlive it.
struct SessionSeams {
  platform::Clock& Clock;
  platform::FileSystem& FS;
  platform::Random& Random;
  const base::Logger& Logger;
  // Raised after every operation begins or ends.
  base::Signal& Changed;
};

// What a completion may do with the batch it names; see ClaimBatch.
struct BatchClaim {
  enum class Outcome {
    Publish,        // Names are staged for this batch and must be moved
    Replay,         // the batch was published already; Count is its receipt
    Conflict,       // another batch is open
    SessionClosed,  // the session ended with a batch; Count is what the run published
    Empty,          // nothing is staged
    Finish,         // the files are in the library, the barrier failed; Count is their number
  };
  Outcome Result = Outcome::Empty;
  std::vector<std::string> Names;
  int64_t Count = 0;
};

// Who holds the upload token.
enum class SlotHolder { kNone, kUpload, kCompletion, kClose };

// The one token shared by uploads and completions: taken without waiting and
// given back when the request's handler ends. It records its holder so that
// Close can tell an upload, which it may cut off, from a publication.
class UploadSlot {
 public:
  // True when the caller now holds the token.
  bool TryTake(SlotHolder holder) {
    SlotHolder none = SlotHolder::kNone;
    return holder_.compare_exchange_strong(none, holder);
  }
  void Release() { holder_.store(SlotHolder::kNone); }
  SlotHolder Holder() const { return holder_.load(); }

 private:
  std::atomic<SlotHolder> holder_{SlotHolder::kNone};
};

class SessionState;

// Hand the upload token back, and end an operation, when a handler returns.
struct SlotRelease {
  UploadSlot& slot;
  ~SlotRelease() { slot.Release(); }
};
struct OperationEnd {
  SessionState& state;
  ~OperationEnd();
};

// One receiver session: its ticket, the operations in progress, the files
// staged for the open batch and those published, the receipts of identified
// batches, the idle deadline and whether the session is closing. Every change
// of what the files show is written to the session and status files under the
// lock, so that they always show one consistent state; a failed write is
// logged and the state changes all the same. Thread-safe.
//
// Lock order: the upload slot, then this lock, then the display's lock. No
// network or display work happens under it.
class SessionState final : public display::ScheduleGate {
 public:
  // initial is the record Start wrote; ttl the idle time the deadline slides
  // by. A session on update probation (its nonce not empty) counts one
  // operation, held by the update, from the start.
  SessionState(SessionSeams seams, Session initial, std::chrono::nanoseconds ttl,
               SessionFiles files, std::string probation);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  const std::string& Ticket() const { return ticket_; }
  const SessionFiles& Files() const { return files_; }

  // Operation accounting. A caller whose BeginOperation succeeded calls
  // EndOperation exactly once. Both slide the idle deadline to now + ttl.
  // Refusals: 409 "receiver_busy" while an update holds the session, 409
  // "receiver_closing" once it is closing or now is past the deadline.
  base::Error BeginOperation();
  void EndOperation();
  // For an operation that may end having changed nothing (an upload that
  // stores no file): BeginOperation, returning the idle deadline as it was
  // before; EndOperationUnextended then puts that deadline back, so that
  // refused requests cannot keep an idle session open. Uploads hold the
  // upload slot, so no other operation moves the deadline in between.
  base::Result<std::chrono::system_clock::time_point> BeginOperationKeepingDeadline();
  void EndOperationUnextended(std::chrono::system_clock::time_point deadline);

  // A manual stop: accepted only when no operation runs and nothing is staged
  // (else 409 "receiver_busy"); the session is then closing.
  base::Error RequestStop();
  // Closes the session for idleness when no operation runs and now is at or
  // past the deadline; true when it did.
  bool RequestIdleStop(std::chrono::system_clock::time_point now);
  // The server is shutting down: the session is closing and no longer
  // discoverable.
  void BeginClosing();
  // Close is removing the state files: no later change writes them again, so
  // an operation that ends afterwards cannot bring back a dead session's files
  // (nor overwrite those of a newer run).
  void StopWritingFiles();
  // The LAN listener is gone: the session can no longer be discovered.
  void EndDiscovery();
  // Whether the session may still be discovered (no stop, no closing batch,
  // listener serving).
  bool Discoverable();
  // Runs schedule under the lock unless the session is closing, so that a
  // closing server cannot miss a drawing scheduled meanwhile; false (without
  // running it) when closing. schedule must not block.
  bool IfNotClosing(const std::function<void()>& schedule) override;

  // A presented ticket is valid when it is this session's and the deadline
  // has not passed, or an operation runs.
  bool TicketValid(std::string_view presented);
  Expiry ExpiryState();
  int64_t PublishedCount();
  bool UpdateInProbation();
  Session Snapshot();

  // The session's side of an update. BeginUpdate refuses with 409
  // "receiver_busy" unless the session is open, idle, holds no staged file
  // and is within its deadline; the update then holds it as one operation.
  // EndUpdate gives it back.
  base::Error BeginUpdate();
  void EndUpdate();
  // An accepted apply: the session closes for the installation and is no
  // longer discoverable; the request gives up its operation, the update
  // stays busy.
  void AcceptUpdate();
  // True once an accepted update closed the session and every operation has
  // ended.
  bool UpdateQuiescent();
  bool Closing();
  // A control call of the updater: refused while closing; an activation ends
  // probation when nonce is this run's (then the update gives the session
  // back), else Mismatch. probation is the nonce afterwards.
  enum class UpdateControl { Done, Closing, Mismatch };
  UpdateControl ControlUpdate(bool activate, std::string_view nonce, std::string& probation);

  // For uploads: whether a batch ended the session; the batch check of
  // checkUploadBatch against the open batch and the receipts; and a file now
  // staged for batch.
  bool Completed();
  base::Error CheckUploadBatch(const std::string& batch);
  void RecordUpload(const std::string& batch, const std::string& name);

  // For completions: what to do with batch, then, once its files are in the
  // library, the record of it. A closing record ends the session.
  BatchClaim ClaimBatch(const std::string& batch);
  void RecordPublished(const std::string& batch, int64_t count, bool closing);
  // The open batch's count files are all in the library but the barrier
  // failed: nothing is staged any more, the batch takes no more uploads, and
  // its next claim is Finish.
  void RecordMovedNotDurable(int64_t count);

 private:
  void extendIdleDeadlineLocked(std::chrono::system_clock::time_point now);
  void writeStateLocked();

  SessionSeams seams_;
  const std::chrono::nanoseconds ttl_;
  const SessionFiles files_;
  const std::string ticket_;

  std::mutex mu_;
  Session session_;                               // Guarded by mu_.
  bool updateBusy_ = false;                       // Guarded by mu_.
  std::string updateProbation_;                   // Guarded by mu_.
  bool discoveryUnavailable_ = false;             // Guarded by mu_.
  bool completed_ = false;                        // Guarded by mu_.
  bool closing_ = false;                          // Guarded by mu_.
  bool filesRemoved_ = false;                     // Guarded by mu_.
  std::set<std::string> uploaded_;                // Guarded by mu_.
  std::string batchID_;                           // Guarded by mu_.
  std::map<std::string, int64_t> batchReceipts_;  // Guarded by mu_.
  int64_t publishedCount_ = 0;                    // Guarded by mu_.
  int64_t activeOperations_ = 0;                  // Guarded by mu_.
  std::optional<int64_t> movedNotDurable_;        // Guarded by mu_.
};

}  // namespace inkrelay::receiver
