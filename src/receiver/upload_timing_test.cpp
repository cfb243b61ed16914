/*
 * Tests the timing wrappers and the log line with a fake clock whose every Steady read advances 10
 * µs. Each wrapper reads the clock once before and once after the inner call, so every timed call
 * lasts exactly 10 µs. Scripted sources and sinks succeed and then fail, showing that failed calls
 * are counted with no bytes and their errors pass through. The line tests pin the exact field
 * order, the truncation to whole microseconds, the failure codes and the clamping of the
 * unaccounted time.
 */
#include "receiver/upload_timing.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"

namespace inkrelay::receiver {
namespace {

using base::Error;
using base::Result;
using std::chrono::microseconds;
using std::chrono::steady_clock;

// A clock whose steady time moves 10 µs every time it is read, so each timed
// call lasts 10 µs.
class TickingClock final : public platform::Clock {
 public:
  // The wrappers only call Steady; the other members return fixed or pass-through values.
  std::chrono::system_clock::time_point Now() override { return {}; }
  steady_clock::time_point Steady() override {
    t_ += microseconds(10);
    return t_;
  }
  bool Sleep(const base::Context&, std::chrono::nanoseconds) override { return true; }
  base::Context::WithCancelResult WithTimeout(const base::Context& parent,
                                              std::chrono::nanoseconds) override {
    return base::Context::WithCancel(parent);
  }

 private:
  steady_clock::time_point t_{};
};

class ScriptedReader final : public UploadReader {
 public:
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // The first read fills half the buffer (64 bytes gives 32); every later read fails.
    if (calls_++ == 0) return buf.size() / 2;
    return base::Fail(Error::Text("read failed"));
  }

 private:
  int calls_ = 0;
};

class ScriptedWriter final : public UploadWriter {
 public:
  Error Write(std::span<const uint8_t>) override {
    return fail ? Error::Text("write failed") : Error();
  }
  bool fail = false;
};

TEST(UploadTimingTest, WrappersCountCallsBytesAndTimeAndPassResultsThrough) {
  TickingClock clock;
  uploadCallTiming reads;
  ScriptedReader source;
  uploadTimedReader reader(source, reads, clock);
  uint8_t buf[64];
  EXPECT_EQ(reader.Read(buf).value(), 32u);
  Result<size_t> failed = reader.Read(buf);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "read failed");
  // Two calls, bytes from the successful read only, and 2 × 10 µs of time.
  EXPECT_EQ(reads.calls, 2u);
  EXPECT_EQ(reads.bytes, 32);
  EXPECT_EQ(reads.elapsed, microseconds(20));

  uploadCallTiming writes;
  ScriptedWriter sink;
  uploadTimedWriter writer(sink, writes, clock);
  // A successful write returns no error. The failed 7-byte write below still counts a call but
  // adds none of its bytes, so the total stays 10.
  EXPECT_FALSE(writer.Write(std::span<const uint8_t>(buf, 10)));
  sink.fail = true;
  EXPECT_EQ(writer.Write(std::span<const uint8_t>(buf, 7)).text(), "write failed");
  EXPECT_EQ(writes.calls, 2u);
  EXPECT_EQ(writes.bytes, 10);

  uploadCallTiming checks;
  UploadSpaceCheck check = timedUploadSpaceCheck(
      clock, [](uint64_t bytes) { return bytes > 100 ? Error::Text("full") : Error(); },
      checks);
  // 100 passes and 101 fails; both calls are timed with zero bytes.
  EXPECT_FALSE(check(100));
  EXPECT_EQ(check(101).text(), "full");
  EXPECT_EQ(checks.calls, 2u);
  EXPECT_EQ(checks.bytes, 0);
  EXPECT_EQ(checks.elapsed, microseconds(20));
}

TEST(UploadTimingTest, LineBreaksTheStreamDownAndNamesTheFailure) {
  uploadTiming t;
  t.bodyRead = {microseconds(1500), 3, 70000};
  t.fileWrite = {microseconds(2500), 3, 70000};
  // 999 ns shows truncation: sha256_write_us prints 0 while the remainder still subtracts the
  // fraction.
  t.hashWrite = {std::chrono::nanoseconds(999), 3, 70000};
  t.spaceCheck = {microseconds(40), 1, 0};
  t.preflightSpace = {microseconds(7), 1, 0};
  t.streamElapsed = microseconds(5000);
  // The file name checks quoting: it is wrapped in quotes, inner quotes get a backslash and
  // non-ASCII bytes are kept.
  t.streamBytes = 70000;
  // 5000 - 1500 - 2500 - 0.999 - 40 = 959.001 µs, truncated.
  EXPECT_EQ(
      t.line("书 \"1\".epub", 70000, Error()),
      "upload stage=timing file=\"书 \\\"1\\\".epub\" outcome=ok failure_code=none "
      "scope=serial_call_wall_us expected_bytes=70000 stream_bytes=70000 stream_elapsed_us=5000 "
      "body_read_us=1500 body_read_calls=3 body_read_bytes=70000 file_write_us=2500 "
      "file_write_calls=3 file_write_bytes=70000 sha256_write_us=0 sha256_write_calls=3 "
      "sha256_write_bytes=70000 stream_space_check_us=40 stream_space_check_calls=1 "
      "stream_other_us=959 preflight_space_check_us=7 preflight_space_check_calls=1");

  // Each error kind maps to one failure_code: an API error gives its code, a wrapped API error
  // gives the inner code, and plain text gives internal.
  struct Case {
    Error err;
    std::string expect;
  };
  const Case cases[] = {
      {Error::Api(409, "file_exists", "同名文件已经存在"),
       "outcome=error failure_code=file_exists "},
      {Error::Wrap("upload", Error::Api(507, "insufficient_storage", "x")),
       "outcome=error failure_code=insufficient_storage "},
      {Error::Text("fsync: input/output error"), "outcome=error failure_code=internal "},
  };
  uploadTiming refused;  // refused before the copy: every stream value is zero
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.text());
    // An expectedBytes of -1 is printed as is, beside zero stream fields.
    std::string line = refused.line("a.epub", -1, c.err);
    EXPECT_NE(line.find(c.expect), std::string::npos) << line;
    EXPECT_NE(line.find("expected_bytes=-1 stream_bytes=0 stream_elapsed_us=0 body_read_us=0"),
              std::string::npos);
  }

  // Time outside the timed calls that does not add up stays at zero.
  uploadTiming skewed;
  // Read time above stream time would make the remainder negative, so line reports 0.
  skewed.bodyRead.elapsed = microseconds(10);
  skewed.streamElapsed = microseconds(5);
  EXPECT_NE(skewed.line("a.epub", 1, Error()).find("stream_other_us=0 "), std::string::npos);
}

}  // namespace
}  // namespace inkrelay::receiver
