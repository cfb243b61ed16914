#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace inkrelay::base {
class Logger;
}  // namespace inkrelay::base

// An upload measures itself, and sets its read deadlines, by the steady time
// of a platform::Clock.
namespace inkrelay::platform {
class Clock;
}  // namespace inkrelay::platform

namespace inkrelay::receiver {

// A byte source read into the caller's buffer: at least one byte, or 0 at the end.
class UploadReader {
 public:
  virtual ~UploadReader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A byte destination that takes a whole chunk or fails; after a failure, how
// much of the chunk arrived is unknown and counts as nothing.
class UploadWriter {
 public:
  virtual ~UploadWriter() = default;
  virtual base::Error Write(std::span<const uint8_t> chunk) = 0;
};

// Checks that `bytes` more bytes fit on the upload file system.
using UploadSpaceCheck = std::function<base::Error(uint64_t bytes)>;

// One activity of an upload: the summed wall time of its calls, their number
// and the bytes they moved.
struct uploadCallTiming {
  std::chrono::nanoseconds elapsed{0};
  uint64_t calls = 0;
  int64_t bytes = 0;

  void record(std::chrono::steady_clock::time_point start,
              std::chrono::steady_clock::time_point end, int64_t moved) {
    elapsed += end - start;
    calls += 1;
    bytes += moved;
  }
};

// Where one upload spent its time. Written only by the task that copies the
// body, so it needs no lock.
struct uploadTiming {
  uploadCallTiming bodyRead;
  uploadCallTiming fileWrite;
  uploadCallTiming hashWrite;
  uploadCallTiming spaceCheck;
  uploadCallTiming preflightSpace;
  std::chrono::nanoseconds streamElapsed{0};
  int64_t streamBytes = 0;

  // The "upload stage=timing ..." line for the upload of file, which ended
  // with finalErr (success when it stored the file).
  std::string line(std::string_view file, int64_t expectedBytes, const base::Error& finalErr) const;
  void log(const base::Logger& logger, std::string_view file, int64_t expectedBytes,
           const base::Error& finalErr) const;
};

// Times every read of the inner source into `timing`: one call and the bytes
// read, failed reads included. The result passes through unchanged.
class uploadTimedReader final : public UploadReader {
 public:
  uploadTimedReader(UploadReader& inner, uploadCallTiming& timing, platform::Clock& clock)
      : inner_(inner), timing_(timing), clock_(clock) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  UploadReader& inner_;
  uploadCallTiming& timing_;
  platform::Clock& clock_;
};

// Times every write to the inner destination into `timing`; a failed write
// counts as a call of no bytes.
class uploadTimedWriter final : public UploadWriter {
 public:
  uploadTimedWriter(UploadWriter& inner, uploadCallTiming& timing, platform::Clock& clock)
      : inner_(inner), timing_(timing), clock_(clock) {}
  base::Error Write(std::span<const uint8_t> chunk) override;

 private:
  UploadWriter& inner_;
  uploadCallTiming& timing_;
  platform::Clock& clock_;
};

// A check that times each call of `check` into `timing` with no bytes.
// `clock` and `timing` must outlive the returned function.
UploadSpaceCheck timedUploadSpaceCheck(platform::Clock& clock, UploadSpaceCheck check,
                                       uploadCallTiming& timing);

}  // namespace inkrelay::receiver
