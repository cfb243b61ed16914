#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace inkrelay::platform {
class FileSystem;
}  // namespace inkrelay::platform

namespace inkrelay::receiver {

// Makes the moves of a publication durable; see persistPublishedBatch.
using PublicationBarrier = std::function<base::Error()>;

// Moves every named file from staging into the library, all or nothing.
//
// Names are handled in ascending byte order. Every move is planned and checked
// before the first rename: a target outside its directory (400
// "invalid_file_name"), a staged entry that is not a regular file (409
// "invalid_staged_file"), a name the library already holds (409
// "file_exists"), or a failed examination ("inspect staged file %q: %w",
// "inspect library destination %q: %w") moves nothing. When a rename fails,
// the completed moves are renamed back in reverse order and the error is
// "publish %q: %w", or "publish %q: %w; rollback also failed: [e1 e2]" when
// some of those undo steps failed. After the moves the barrier runs ("persist
// published batch: %w"; the moves stay). An empty staging directory is then
// removed. A batch with files and no barrier fails with "publication
// durability barrier is required" before anything moves.
base::Error publishBatch(platform::FileSystem& fs, const std::string& stagingDirectory,
                         const std::string& libraryDirectory, std::vector<std::string> names,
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

}  // namespace inkrelay::receiver
