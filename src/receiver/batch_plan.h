#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace inkrelay::platform {
class FileSystem;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::receiver {

// The durable record of a publication in progress. A completion writes it into
// the staging directory before its first rename and removes it once the moves
// are durable, so a receiver killed in between leaves a record that the next
// start carries out (rollForwardBatchPlan): a batch ends up in the library
// whole or not at all.
struct BatchPlan {
  std::string BatchID;           // empty for an unidentified batch
  std::string LibraryDirectory;  // where the files go
  // The staged names, in the order they move. Each is a single path element,
  // the same name in staging and in the library.
  std::vector<std::string> Names;
};

// The record's name inside the staging directory. No upload can take it: it
// does not end in a book's suffix.
inline constexpr std::string_view kBatchPlanFile = ".batch-plan.json";

// A record that cannot be carried out without overwriting or guessing.
inline constexpr base::Sentinel kBatchPlanUnsafe{"publication plan cannot be carried out safely"};

std::string batchPlanPath(const std::string& stagingDirectory);

// Writes the record atomically (0600), then flushes the staging directory and
// its whole file system, so that the record and every staged file are on
// storage before the first file moves. One small write and one flush per
// batch. Errors: "write publication plan: %w".
base::Error writeBatchPlan(platform::FileSystem& fs, platform::Random& random,
                           const std::string& stagingDirectory, const BatchPlan& plan);

// Reads the record of a staging directory. An absent record is an error that
// Is(base::kNotExist); others: "read publication plan: %w", "invalid
// publication plan: <reason>".
base::Result<BatchPlan> readBatchPlan(platform::FileSystem& fs,
                                      const std::string& stagingDirectory);

// Removes the record. Not flushed: a record that comes back after a power cut
// finds every move done and is removed again.
base::Error removeBatchPlan(platform::FileSystem& fs, const std::string& stagingDirectory);

struct RollForward {
  size_t Moved = 0;        // renamed now
  size_t AlreadyDone = 0;  // published before the receiver stopped
};

// Finishes the moves of a recorded plan. Every move is examined before any
// file moves: a staged regular file with a free destination is renamed; a
// move whose source is gone and whose destination is there was done already.
// Anything else moves nothing and fails with kBatchPlanUnsafe detailed by
// the reason and the file (a destination taken by another file, neither the
// staged nor the published file there, a staged entry that is not a regular
// file, a name that leaves its directory). Errors of the file system are
// returned as they are; the moves made before one stay, and a later roll
// forward finishes them. The barrier is the caller's.
base::Result<RollForward> rollForwardBatchPlan(platform::FileSystem& fs,
                                               const std::string& stagingDirectory,
                                               const BatchPlan& plan);

}  // namespace inkrelay::receiver
