#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "receiver/http_front.h"
#include "receiver/session_state.h"

namespace inkrelay::base {
class Logger;
class Signal;
}  // namespace inkrelay::base

namespace inkrelay::net {
struct Request;
class ResponseWriter;
}  // namespace inkrelay::net

namespace inkrelay::platform {
class Clock;
class FileSystem;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::receiver {

// Makes the moves of a publication durable; see persistPublishedBatch.
using PublicationBarrier = std::function<base::Error()>;

// Every file of the batch is in the library but the barrier failed: the moves
// may not survive a power cut. finishPublication tries again.
inline constexpr base::Sentinel kPublishedNotDurable{"published batch not yet durable"};

// Moves every named file from staging into the library, all or nothing.
//
// Names are handled in ascending byte order. Every move is planned and checked
// before the first rename: a target outside its directory (400
// "invalid_file_name"), a staged entry that is not a regular file (409
// "invalid_staged_file"), a name the library already holds (409
// "file_exists"), or a failed examination ("inspect staged file %q: %w",
// "inspect library destination %q: %w") moves nothing. Before the first
// rename the plan is recorded durably in the staging directory (see
// batch_plan.h; "record publication plan: %w"), so that a receiver killed
// during the moves finishes them at its next start. When a rename fails, the
// completed moves are renamed back in reverse order and the error is
// "publish %q: %w", or "publish %q: %w; rollback also failed: [e1 e2]" when
// some of those undo steps failed; the record goes only when the undo
// succeeded. Then finishPublication: its barrier failure is "persist
// published batch: %w" and Is(kPublishedNotDurable). A batch with files and
// no barrier fails with "publication durability barrier is required" before
// anything moves.
base::Error publishBatch(platform::FileSystem& fs, platform::Random& random,
                         const std::string& stagingDirectory, const std::string& libraryDirectory,
                         const std::string& batchID, std::vector<std::string> names,
                         const PublicationBarrier& barrier);

// The end of a publication whose files are all in the library: the barrier
// ("persist published batch: %w", Is(kPublishedNotDurable); the record stays
// for another try), then the record goes and the staging directory with it
// when it is empty.
base::Error finishPublication(platform::FileSystem& fs, const std::string& stagingDirectory,
                              const PublicationBarrier& barrier);

// Flushes the staging directory, then the library directory, each followed by
// a flush of its whole file system, so that published renames survive a power
// cut. Errors: "persist staging directory after publication: %w",
// "persist library directory after publication: %w".
base::Error persistPublishedBatch(platform::FileSystem& fs, const std::string& stagingDirectory,
                                  const std::string& libraryDirectory);

// The receipt of a published batch, as replied with status 202.
base::OrderedJson batchReceiptJSON(const std::string& batchID, int64_t fileCount, bool closing,
                                   std::chrono::nanoseconds completionGrace);
// The reply to a completion after the session has closed: like a receipt
// without "batchId", closing, counting every file published in the run.
base::OrderedJson closedSessionReceiptJSON(int64_t publishedCount,
                                           std::chrono::nanoseconds completionGrace);

// What POST /api/session/complete uses of the server; everything must outlive
// the route.
struct CompletionRoute {
  SessionState& State;
  UploadSlot& Slot;  // shared with uploads
  platform::FileSystem& FS;
  platform::Random& Random;  // names the publication record's temporary file
  platform::Clock& Clock;    // times the publication
  bool KeepReceiving = false;
  std::chrono::nanoseconds CompletionGrace{0};
  const base::Logger& Logger;
  base::Signal& Completion;  // raised when a batch ends the session
};

// POST /api/session/complete: publishes the open batch all or nothing and
// answers with its receipt (202). Refusals: 401 "invalid_ticket", 409
// "upload_in_progress" while the upload token is taken, the operation
// refusals, 400 "invalid_batch", 409 "batch_conflict" for another batch, 400
// "empty_batch", and publishBatch's errors. A batch whose files all reached
// the library while its barrier failed takes no more uploads; completing it
// again only retries the barrier. A batch already published is
// answered with its receipt again, and one after the session closed with the
// run's totals. A batch without an identifier, or any batch of a receiver
// that does not keep receiving, closes the session and raises Completion.
void handleSessionComplete(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors,
                           const CompletionRoute& route);

}  // namespace inkrelay::receiver
