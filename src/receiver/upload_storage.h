#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "receiver/upload_timing.h"

namespace inkrelay::base {
class Logger;
}  // namespace inkrelay::base

namespace inkrelay::net {
struct Request;
}  // namespace inkrelay::net

namespace inkrelay::platform {
class Clock;
class FileSystem;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::receiver {

// The body paused for longer than the idle limit.
inline constexpr base::Sentinel kUploadIdleTimeout{"upload idle timeout"};
// The body did not arrive within kUploadTotalLimit of the upload's start.
inline constexpr base::Sentinel kUploadTotalTimeout{"upload total timeout"};
// The body went on past MaxBytes.
inline constexpr base::Sentinel kUploadTooLarge{"http: request body too large"};

// The longest a whole body may take, however steadily it trickles.
inline constexpr std::chrono::minutes kUploadTotalLimit{30};
// The largest piece of the body read and written at once.
inline constexpr size_t kUploadChunkBytes = 32768;
// Free space is re-verified for at most this much of the body at a time.
inline constexpr int64_t kUploadSpaceCheckBytes = 4194304;
// The success reply of an upload.
struct uploadResult {
  int64_t Bytes = 0;
  std::string FileName;
  std::string SHA256;  // 64 lower-case hexadecimal digits
  bool Stored = false;
};

// A log text with the session's staging directory taken out of every path in
// it ("<staging>/b.epub" becomes "b.epub", "<staging>" itself "."): the
// directory is named after the ticket, which the log must not show.
std::string StagingRelative(std::string_view text, const std::string& stagingDirectory);

// Whether `bytes` more bytes fit in `directory` and leave minFreeBytes free,
// by the space its file system has for an unprivileged writer (statfs): 503
// "storage_unavailable" when statfs fails, 507 "insufficient_storage" when
// they do not fit.
base::Error checkUploadSpace(platform::FileSystem& fs, const std::string& directory,
                             uint64_t minFreeBytes, uint64_t bytes);

// The request body cut at a limit, as the connection reads it: the bytes up
// to the limit come first, then reading past it fails with `over`.
class limitedBody final : public UploadReader {
 public:
  limitedBody(net::Request& r, int64_t limit, base::Error over)
      : r_(r), remaining_(limit), overError_(std::move(over)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  net::Request& r_;
  int64_t remaining_;
  base::Error overError_;
  bool over_ = false;
};

// Reads the body with a deadline that slides: before every read the
// connection's read deadline becomes now + idleTimeout, but never later than
// hardDeadline, both on the clock; setReadDeadline is given the time left. A read that times out
// fails with kUploadIdleTimeout (or kUploadTotalTimeout when the hard deadline was the one set)
// wrapped around the read's own error; other results pass through.
class slidingDeadlineReader final : public UploadReader {
 public:
  using SetDeadline = std::function<base::Error(std::chrono::nanoseconds left)>;
  slidingDeadlineReader(UploadReader& reader, std::chrono::nanoseconds idleTimeout,
                        std::chrono::steady_clock::time_point hardDeadline,
                        SetDeadline setReadDeadline, platform::Clock& clock)
      : reader_(reader),
        idleTimeout_(idleTimeout),
        hardDeadline_(hardDeadline),
        setReadDeadline_(std::move(setReadDeadline)),
        clock_(clock) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  UploadReader& reader_;
  std::chrono::nanoseconds idleTimeout_;
  std::chrono::steady_clock::time_point hardDeadline_;
  SetDeadline setReadDeadline_;
  platform::Clock& clock_;
};

// Sits in front of the destination and clears free space ahead of the bytes:
// whenever a chunk is larger than what the last check cleared, it checks again
// for min(budget, 4 MiB) (at least the chunk). On a refused check nothing of
// the chunk is written. budget starts as the expected size (MaxBytes when
// unknown).
class uploadSpaceGuard final : public UploadWriter {
 public:
  uploadSpaceGuard(UploadWriter& writer, UploadSpaceCheck check, int64_t budget)
      : writer_(writer), check_(std::move(check)), budget_(budget) {}
  base::Error Write(std::span<const uint8_t> chunk) override;

 private:
  UploadWriter& writer_;
  UploadSpaceCheck check_;
  int64_t budget_;
  int64_t credit_ = 0;
};

struct uploadCopy {
  int64_t Bytes = 0;
  base::Error Err;
};

// Copies source into file and hash, in chunks of at most kUploadChunkBytes,
// each chunk first to the file, then (if that worked) to the hash, with an
// uploadSpaceGuard for expectedBytes in front and every call timed into
// `timing`, whose stream fields it fills. Stops at the end of the source, at
// the first error, or once ctx has ended.
uploadCopy copyUploadStream(const base::Context& ctx, UploadReader& source, UploadWriter& file,
                            UploadWriter& hash, const UploadSpaceCheck& spaceCheck,
                            int64_t expectedBytes, uploadTiming& timing, platform::Clock& clock);

// The reason word of a failed body read: "idle_timeout", "total_timeout",
// "max_bytes", "connection_canceled" (the request's context was cancelled) or
// "read_error".
std::string uploadReadFailureReason(const base::Error& readErr, const base::Error& ctxErr);

// SHA-256 as OpenSSL provides it, fetched once. The first fetch sets up
// OpenSSL's providers, a one-time cost in memory and time, so the receiver
// fetches it at start: no upload pays for that or fails on it. Immutable;
// safe to share between threads.
class UploadDigest;
// Errors: "fetch sha256 from openssl".
base::Result<std::shared_ptr<const UploadDigest>> FetchUploadDigest();

// What writeRequestAtomically works with. The pointers must outlive the call.
struct UploadStorage {
  std::string UploadDirectory;   // holds the temporary files; its free space is measured
  std::string StagingDirectory;  // where the finished file lands
  std::string LibraryDirectory;  // must not already hold the name
  int64_t MaxBytes = 0;
  uint64_t MinFreeBytes = 0;
  std::chrono::nanoseconds UploadIdleTimeout{0};
  platform::FileSystem* FS = nullptr;
  platform::Random* Random = nullptr;
  platform::Clock* Clock = nullptr;  // times the upload and its read deadlines (steady time)
  const UploadDigest* Digest = nullptr;
  const base::Logger* Logger = nullptr;
};

// Streams the request's body into "<UploadDirectory>/.<name>.<24 hex>.part"
// (created exclusively, 0600, flock-ed while it is written), hashing it on the
// way, flushes it and renames it to "<StagingDirectory>/<name>". The name must
// have passed ValidateUploadName. On any failure the temporary file is gone
// and nothing else changed. Refusals are API errors with the statuses, codes
// and Chinese messages a browser is shown (a name the file system finds too
// long, for the final or the temporary file, is 400 "invalid_file_name");
// other failures are plain errors (500). Logs the stages and, on every path, the timing line.
base::Result<uploadResult> writeRequestAtomically(const UploadStorage& storage, net::Request& r,
                                                  const std::string& name);

// Removes the temporary files of uploads that a killed receiver left in the
// upload root (".<name>.<24 hex>.part"), except those an upload in progress
// still holds locked. Returns the names removed.
std::vector<std::string> removeLeftoverUploads(platform::FileSystem& fs,
                                               const std::string& uploadDirectory);

}  // namespace inkrelay::receiver
