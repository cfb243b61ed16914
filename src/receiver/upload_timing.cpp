/*
 * Measures where one upload's copy spends its wall time. The timed reader, writer and space-check
 * wrappers each add one call, its steady-clock duration and the bytes moved to an
 * uploadCallTiming. uploadTiming::line then folds those tallies into one key=value log line. Each
 * wrapper returns the inner result unchanged, so it can stand in for the raw source, destination
 * or check.
 */
#include "receiver/upload_timing.h"

#include "platform/clock.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace inkrelay::receiver {

using base::Error;
using base::Result;
using std::chrono::duration_cast;
using std::chrono::microseconds;

namespace {

// Truncates, so 999 ns reports as 0 µs.
int64_t wholeMicros(std::chrono::nanoseconds d) { return duration_cast<microseconds>(d).count(); }

}  // namespace

std::string uploadTiming::line(std::string_view file, int64_t expectedBytes,
                               const Error& finalErr) const {
  std::string_view failureCode = "none";
  // A success reports "none". An error reports its API code when AsApi finds one, which the tests
  // show also holds for a wrapped API error, and "internal" otherwise.
  if (finalErr) {
    const base::ApiError* api = finalErr.AsApi();
    failureCode = api != nullptr ? std::string_view(api->Code) : "internal";
  }
  // Subtracts in nanoseconds before truncating. For example, 5000 µs minus 1500+2500+0.999+40 µs
  // leaves 959.001, logged as 959. Preflight time is not subtracted, and a negative remainder is
  // clamped to 0.
  const auto accounted =
      bodyRead.elapsed + fileWrite.elapsed + hashWrite.elapsed + spaceCheck.elapsed;
  const int64_t otherMicros = std::max<int64_t>(0, wholeMicros(streamElapsed - accounted));
  return fmt::format(
      "upload stage=timing file={} outcome={} failure_code={} scope=serial_call_wall_us "
      "expected_bytes={} stream_bytes={} stream_elapsed_us={} body_read_us={} body_read_calls={} "
      "body_read_bytes={} file_write_us={} file_write_calls={} file_write_bytes={} "
      "sha256_write_us={} "
      "sha256_write_calls={} sha256_write_bytes={} stream_space_check_us={} "
      "stream_space_check_calls={} "
      "stream_other_us={} preflight_space_check_us={} preflight_space_check_calls={}",
      base::Quote(file), finalErr ? "error" : "ok", failureCode, expectedBytes, streamBytes,
      wholeMicros(streamElapsed), wholeMicros(bodyRead.elapsed), bodyRead.calls, bodyRead.bytes,
      wholeMicros(fileWrite.elapsed), fileWrite.calls, fileWrite.bytes,
      wholeMicros(hashWrite.elapsed), hashWrite.calls, hashWrite.bytes,
      wholeMicros(spaceCheck.elapsed), spaceCheck.calls, otherMicros,
      wholeMicros(preflightSpace.elapsed), preflightSpace.calls);
}

void uploadTiming::log(const base::Logger& logger, std::string_view file, int64_t expectedBytes,
                       const Error& finalErr) const {
  logger.Print(line(file, expectedBytes, finalErr));
}

Result<size_t> uploadTimedReader::Read(std::span<uint8_t> buf) {
  const auto start = clock_.Steady();
  Result<size_t> n = inner_.Read(buf);
  // A failed read still counts as a call but adds no bytes.
  timing_.record(start, clock_.Steady(), n ? static_cast<int64_t>(*n) : 0);
  return n;
}

Error uploadTimedWriter::Write(std::span<const uint8_t> chunk) {
  const auto start = clock_.Steady();
  Error err = inner_.Write(chunk);
  timing_.record(start, clock_.Steady(), err ? 0 : static_cast<int64_t>(chunk.size()));
  return err;
}

UploadSpaceCheck timedUploadSpaceCheck(platform::Clock& clock, UploadSpaceCheck check,
                                       uploadCallTiming& timing) {
  // clock and timing are captured by reference and check is moved in. Calls move no data, so each
  // adds only time and a count.
  return [&clock, check = std::move(check), &timing](uint64_t bytes) {
    const auto start = clock.Steady();
    Error err = check(bytes);
    timing.record(start, clock.Steady(), 0);
    return err;
  };
}

}  // namespace inkrelay::receiver
