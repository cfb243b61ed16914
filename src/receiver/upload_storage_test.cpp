/*
 * Tests the upload storage. The free-space arithmetic, the sliding deadline and the space guard
 * are tested in isolation with scripted readers and writers. writeRequestAtomically is tested end
 * to end in a temporary directory through Harness, whose file system injects faults and answers
 * each free-space probe as a case chooses. ScriptedBody plays a request body step by step, runs
 * actions between steps and records every deadline set. Failure cases check status, code, message,
 * whether the body was read, the log text and that nothing is left behind; a last test removes
 * leftover temporary files by name pattern and lock.
 */
#include "receiver/upload_storage.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "net/handler.h"
#include "net/recorder.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/random.h"
#include "receiver/test_support.h"
#include "receiver/upload_request.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fakes.h"
#include "testsupport/fault_filesystem.h"

namespace inkrelay::receiver {
namespace {

using base::Error;
using base::Result;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The message of an API error, or "" for anything else.
std::string messageOf(const Error& err) { return err.AsApi() ? err.AsApi()->Message : ""; }
// A non-API error counts as "internal" with status 500, the way a plain error is answered.
std::string codeOf(const Error& err) { return err.AsApi() ? err.AsApi()->Code : "internal"; }
int statusOf(const Error& err) { return err.AsApi() ? err.AsApi()->Status : 500; }

TEST(CheckUploadSpaceTest, KeepsTheReserveFree) {
  platform::LinuxFileSystem real;
  const uint64_t reserve = 64 << 20;
  struct Case {
    Result<uint64_t> free;
    uint64_t bytes;
    std::string code;
  };
  // The cases sit at the edge of the reserve. 1000 bytes need reserve + 1000 free, so reserve +
  // 999 is one byte short. Below the reserve even 0 bytes fail, exactly the reserve accepts 0, and
  // a failing statfs gives 503.
  const Case cases[] = {
      {reserve + 1000, 1000, ""},
      {reserve + 999, 1000, "insufficient_storage"},
      {reserve - 1, 0, "insufficient_storage"},
      {reserve, 0, ""},
      {base::Fail(Error::Text("statfs: no such device")), 1, "storage_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // Answers with the case's free space or error, and checks that the probe measures the
    // directory passed.
    testing::FreeSpaceFS fs(real, [&](const std::string& path) -> Result<uint64_t> {
      EXPECT_EQ(path, "/up");
      return c.free;
    });
    Error err = checkUploadSpace(fs, "/up", reserve, c.bytes);
    EXPECT_EQ(err ? codeOf(err) : "", c.code);
    if (c.code == "insufficient_storage") {
      EXPECT_EQ(statusOf(err), 507);
    }
    if (c.code == "storage_unavailable") {
      EXPECT_EQ(statusOf(err), 503);
      EXPECT_EQ(messageOf(err), "暂时无法确认 Kobo 剩余空间，请稍后重试");
    }
  }
}

// A reader that answers from a script and remembers nothing else.
class StepReader final : public UploadReader {
 public:
  std::vector<Result<size_t>> steps;
  size_t calls = 0;
  // steps.at throws past the end of the script, so an unexpected extra read fails the test.
  Result<size_t> Read(std::span<uint8_t>) override { return steps.at(calls++); }
};

TEST(SlidingDeadlineReaderTest, SlidesTheIdleDeadlineUntilTheHardOne) {
  testsupport::FakeClock clock;
  const steady_clock::time_point start = clock.Steady();
  StepReader inner;
  inner.steps = {size_t{5}, base::Fail(Error(net::kTimeout)), base::Fail(Error(net::kTimeout)),
                 base::Fail(Error::Text("unexpected EOF"))};
  std::vector<std::chrono::nanoseconds> deadlines;  // the time left at each read
  Error setFailure;
  slidingDeadlineReader reader(
      inner, seconds(75), start + minutes(30),
      [&](std::chrono::nanoseconds d) {
        deadlines.push_back(d);
        return setFailure;
      },
      clock);
  uint8_t buf[8];

  // At start, now + 75 s is well inside 30 min, so the idle time is what gets set.
  EXPECT_EQ(reader.Read(buf).value(), 5u);
  clock.Advance(seconds(10));
  Result<size_t> idle = reader.Read(buf);
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().Is(kUploadIdleTimeout));
  EXPECT_EQ(idle.error().text(), "upload idle timeout: i/o timeout");

  // At 29 min, now + 75 s would pass start + 30 min, so the hard deadline wins with 1 min left,
  // and its timeout is the total one.
  clock.Advance(minutes(29) - seconds(10));
  Result<size_t> total = reader.Read(buf);
  ASSERT_FALSE(total);
  EXPECT_TRUE(total.error().Is(kUploadTotalTimeout));
  EXPECT_FALSE(total.error().Is(kUploadIdleTimeout));
  // At 0 s, 10 s and 29 min: the idle time twice, then what is left of the 30 min.
  EXPECT_EQ(deadlines, (std::vector<std::chrono::nanoseconds>{seconds(75), seconds(75), minutes(1)}));

  // An error that is not a timeout passes through without a wrapper.
  Result<size_t> other = reader.Read(buf);
  EXPECT_EQ(other.error().text(), "unexpected EOF");

  // A failing set returns before the inner reader is called.
  setFailure = net::kConnectionClosed;
  Result<size_t> unset = reader.Read(buf);
  EXPECT_EQ(unset.error().text(), "set upload read deadline: use of closed network connection");
  EXPECT_EQ(inner.calls, 4u);  // the failed set reads nothing
}

class CountingWriter final : public UploadWriter {
 public:
  int64_t bytes = 0;
  bool fail = false;
  Error Write(std::span<const uint8_t> chunk) override {
    if (fail) return Error::Text("no space left on device");
    bytes += static_cast<int64_t>(chunk.size());
    return {};
  }
};

// 320 chunks of 32768 bytes are exactly 10 MiB. Each check clears min(budget, 4 MiB): 4 MiB, 4
// MiB, then the 2 MiB left.
TEST(UploadSpaceGuardTest, ClearsSpaceAboutEveryFourMebibytes) {
  const int64_t MiB = 1 << 20;
  std::vector<uint64_t> checks;
  Error refusal;
  CountingWriter sink;
  uploadSpaceGuard guard(
      sink,
      [&](uint64_t n) {
        checks.push_back(n);
        return refusal;
      },
      10 * MiB);
  std::vector<uint8_t> chunk(32768);
  for (int i = 0; i < 320; ++i) ASSERT_FALSE(guard.Write(chunk));  // exactly the 10 MiB expected
  EXPECT_EQ(checks, (std::vector<uint64_t>{4 * MiB, 4 * MiB, 2 * MiB}));
  // Bytes beyond the expected size are cleared chunk by chunk.
  ASSERT_FALSE(guard.Write(chunk));
  EXPECT_EQ(checks.back(), 32768u);

  checks.clear();
  // With a budget of 100, a 60-byte chunk triggers one check for 100. It is refused, and the sink
  // receives nothing.
  uploadSpaceGuard refused(
      sink,
      [&](uint64_t n) {
        checks.push_back(n);
        return Error::Api(507, "insufficient_storage", "x");
      },
      100);
  const int64_t before = sink.bytes;
  EXPECT_EQ(codeOf(refused.Write(std::span<const uint8_t>(chunk.data(), 60))),
            "insufficient_storage");
  EXPECT_EQ(sink.bytes, before);
  EXPECT_EQ(checks, (std::vector<uint64_t>{100}));

  // A failed write spends none of the credit.
  checks.clear();
  uploadSpaceGuard failing(
      sink,
      [&](uint64_t n) {
        checks.push_back(n);
        return Error();
      },
      100);
  // The failed write keeps the credit of 100, so 60 and then 40 bytes fit without a second check.
  sink.fail = true;
  EXPECT_TRUE(failing.Write(std::span<const uint8_t>(chunk.data(), 60)));
  sink.fail = false;
  EXPECT_FALSE(failing.Write(std::span<const uint8_t>(chunk.data(), 60)));
  EXPECT_FALSE(failing.Write(std::span<const uint8_t>(chunk.data(), 40)));
  EXPECT_EQ(checks, (std::vector<uint64_t>{100}));
}

// A request body played from a script: byte strings, errors and actions run
// before a step, with every deadline the reader sets.
class ScriptedBody final : public net::BodySource {
 public:
  // The constructors are implicit so that a script reads as a brace list of strings and errors;
  // the third form puts an action before a step.
  struct Step {
    Step(std::string b)
        : bytes(std::move(b)) {}          // NOLINT(google-explicit-constructor): reads as a script.
    Step(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor)
    Step(std::function<void()> f, Step then) : Step(std::move(then)) { before = std::move(f); }
    std::string bytes;
    Error err;
    std::function<void()> before;
  };
  std::vector<Step> steps;
  size_t reads = 0;
  std::vector<net::TimePoint> deadlines;

  // Runs a step's action once, since exchange clears it, and returns an error step once. A byte
  // step is served over as many reads as the buffer needs, an empty one is skipped, and after the
  // last step every read returns 0 like an ended body.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    for (;;) {
      if (pos_ >= steps.size()) return size_t{0};
      Step& s = steps[pos_];
      if (s.before) std::exchange(s.before, nullptr)();
      if (s.err) {
        ++pos_;
        return base::Fail(s.err);
      }
      if (offset_ == s.bytes.size()) {
        ++pos_;
        offset_ = 0;
        continue;
      }
      size_t n = std::min(buf.size(), s.bytes.size() - offset_);
      std::memcpy(buf.data(), s.bytes.data() + offset_, n);
      offset_ += n;
      return n;
    }
  }
  // Records every deadline and always accepts it.
  Error SetReadDeadline(net::TimePoint d) override {
    deadlines.push_back(d);
    return {};
  }

 private:
  size_t pos_ = 0;
  size_t offset_ = 0;
};

// One upload root, staging directory and library in a fresh temporary
// directory, with a free-space probe, file-system faults and a log to inspect.
struct Harness {
  // The probe checks that every statfs measures the upload root, and numbers calls from 1, so a
  // case's freeSpace can answer differently per probe. Defaults: a 1 MiB limit, a 1000-byte
  // reserve, a 75 s idle time and 1 TiB free.
  Harness()
      : faults(linuxFS), space(faults, [this](const std::string& path) -> Result<uint64_t> {
          EXPECT_EQ(path, uploadRoot);
          return freeSpace(++probes);
        }) {
    std::filesystem::create_directories(staging);
    std::filesystem::create_directories(library);
    storage.UploadDirectory = uploadRoot;
    storage.StagingDirectory = staging;
    storage.LibraryDirectory = library;
    storage.MaxBytes = 1 << 20;
    storage.MinFreeBytes = 1000;
    storage.UploadIdleTimeout = seconds(75);
    storage.FS = &space;
    storage.Random = &random;
    storage.Digest = digest.get();
    storage.Clock = &clock;
    storage.Logger = &logger;
  }

  // A request with the scripted body and declared length.
  static net::Request request(std::shared_ptr<ScriptedBody> body, int64_t contentLength) {
    auto r = net::NewRequest("POST", "/api/upload?name=x");
    r->Body = std::move(body);
    r->ContentLength = contentLength;
    return std::move(*r);
  }

  // Every entry of the upload root and of the staging directory, but the staging directory itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& d : {uploadRoot, staging}) {
      for (const auto& e : std::filesystem::directory_iterator(d)) {
        if (e.path() != staging) names.push_back(e.path().filename());
      }
    }
    return names;
  }

  // Takes the same mutex the logger's callback takes to append lines.
  bool logged(std::string_view text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir;
  std::string uploadRoot = dir / "staging";
  std::string staging = dir / "staging/TICKET";
  std::string library = dir / "Books";
  platform::LinuxFileSystem linuxFS;
  testsupport::FaultFileSystem faults;
  testing::FreeSpaceFS space;  // over faults
  platform::LinuxClock clock;
  testsupport::FakeRandom random;
  testsupport::FailingRandom failingRandom;
  std::shared_ptr<const UploadDigest> digest = FetchUploadDigest().value();
  int probes = 0;
  // 1 TiB on every probe unless a case replaces it.
  std::function<Result<uint64_t>(int probe)> freeSpace = [](int) { return uint64_t{1} << 40; };
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger{"receiver: ", true, [this](std::string_view l) {
                        std::lock_guard lock(mu);
                        lines.emplace_back(l);
                      }};
  UploadStorage storage;
};

TEST(WriteRequestAtomicallyTest, StoresTheBodyUnderItsNameWithItsDigest) {
  Harness h;
  auto body = std::make_shared<ScriptedBody>();
  // 6 + 40000 + 5 = 40011 bytes, split over three script steps.
  body->steps = {{"hello "}, {std::string(40000, 'x')}, {"world"}};
  const std::string content = "hello " + std::string(40000, 'x') + "world";
  net::Request r = Harness::request(body, static_cast<int64_t>(content.size()));

  Result<uploadResult> got = writeRequestAtomically(h.storage, r, "Book.EPUB");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Bytes, 40011);
  EXPECT_EQ(got->FileName, "Book.EPUB");
  EXPECT_EQ(got->SHA256, "3ea736cb2f8e4d26b667c3524e74ba3e56780e8e89909a3b7be875a1057c37dc");
  EXPECT_TRUE(got->Stored);
  EXPECT_EQ(base::CompactJSON(uploadResultJSON(*got)),
            "{\"bytes\":40011,\"fileName\":\"Book.EPUB\",\"sha256\":\"" + got->SHA256 +
                "\",\"stored\":true}");
  EXPECT_EQ(ReadFile(h.staging + "/Book.EPUB"), content);
  struct stat st {};
  ASSERT_EQ(::stat((h.staging + "/Book.EPUB").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the stored file remains; the temporary one went with the rename.
  EXPECT_EQ(h.leftovers(), std::vector<std::string>{"Book.EPUB"});

  // Every read slides the deadline; the last call clears it.
  ASSERT_GE(body->deadlines.size(), 3u);
  EXPECT_EQ(body->deadlines.back(), net::kNoDeadline);
  EXPECT_LT(body->deadlines.front(), steady_clock::now() + seconds(76));
  // The preflight, then one check at the first chunk: 40011 bytes fit in one clearance.
  EXPECT_EQ(h.probes, 2);

  EXPECT_TRUE(h.logged(
      "upload stage=accepted file=\"Book.EPUB\" expected_bytes=40011 remote=\"192.0.2.1:1234\" "
      "idle_timeout_ms=75000"));
  EXPECT_TRUE(h.logged(
      "upload stage=read file=\"Book.EPUB\" expected_bytes=40011 bytes=40011 elapsed_ms="));
  EXPECT_TRUE(h.logged("upload stage=sync file=\"Book.EPUB\" bytes=40011 elapsed_ms="));
  EXPECT_TRUE(h.logged("upload stage=complete file=\"Book.EPUB\" bytes=40011 elapsed_ms="));
  EXPECT_TRUE(
      h.logged("upload stage=timing file=\"Book.EPUB\" outcome=ok failure_code=none "
               "scope=serial_call_wall_us expected_bytes=40011 stream_bytes=40011 "));
  EXPECT_TRUE(h.logged(" body_read_bytes=40011 "));
  EXPECT_TRUE(h.logged(" file_write_bytes=40011 "));
  EXPECT_TRUE(h.logged(" sha256_write_bytes=40011 "));
  EXPECT_TRUE(h.logged(" stream_space_check_calls=1 "));
  EXPECT_TRUE(h.logged(" preflight_space_check_calls=1"));
}

TEST(WriteRequestAtomicallyTest, FailuresLeaveNothingBehind) {
  // Exactly MaxBytes, so big + "!" is one byte over the limit.
  const std::string big(1 << 20, 'b');  // exactly MaxBytes
  struct Case {
    const char* what;
    std::function<void(Harness&)> setup;
    std::vector<ScriptedBody::Step> steps;
    int64_t contentLength;
    int status;
    std::string code;
    std::string message;
    bool readsBody;
    std::string logText;
  };
  const std::string interrupted = "文件传输中断";
  // Each case gives a setup, script, declared length, expected reply, whether the body was read
  // and a log fragment. Refusals decided before the stream (clash, declared size, preflight, no
  // random source) read nothing.
  const Case cases[] = {
      {"name in the library",
       [](auto& t) { WriteFile(t.library + "/a.epub", "old"); },
       {{"new"}},
       3,
       409,
       "file_exists",
       "书库中已经存在同名文件",
       false,
       "failure_code=file_exists"},
      {"name already staged",
       [](auto& t) { WriteFile(t.staging + "/a.epub", "old"); },
       {{"new"}},
       3,
       409,
       "file_exists",
       "同名文件已经存在",
       false,
       ""},
      {"declared length above the limit",
       nullptr,
       {{big + "!"}},
       (1 << 20) + 1,
       413,
       "file_too_large",
       "文件超过接收上限",
       false,
       ""},
      {"not enough space for the declared length",
       [](auto& t) { t.freeSpace = [](int) { return uint64_t{1000 + 2}; }; },
       {{"abc"}},
       3,
       507,
       "insufficient_storage",
       "Kobo 剩余空间不足",
       false,
       "preflight_space_check_calls=1"},
      {"free space unknown",
       [](auto& t) {
         // Every statfs fails, so even the preflight cannot measure.
         t.freeSpace = [](int) -> Result<uint64_t> { return base::Fail(Error::Text("statfs")); };
       },
       {{"abc"}},
       3,
       503,
       "storage_unavailable",
       "暂时无法确认 Kobo 剩余空间，请稍后重试",
       false,
       ""},
      {"unknown length beyond the limit",
       nullptr,
       {{big}, {"!"}},
       -1,
       413,
       "file_too_large",
       "文件超过接收上限",
       true,
       "reason=\"max_bytes\""},
      {"body shorter than declared",
       nullptr,
       {{"abc"}},
       10,
       400,
       "upload_interrupted",
       "文件传输长度不完整",
       true,
       "upload stage=read file=\"a.epub\" expected_bytes=10 bytes=3 "},
      {"empty body", nullptr, {}, 0, 400, "empty_file", "不能接收空文件", true, ""},
      {"stalled body",
       nullptr,
       {{"abc"}, Error(net::kTimeout)},
       10,
       400,
       "upload_interrupted",
       interrupted,
       true,
       "reason=\"idle_timeout\" context_error=\"\" error=\"upload idle timeout: i/o timeout\""},
      {"space runs out on the way",
       [](auto& t) {
         // A 16 MiB limit lets the 5 MiB body pass the size checks.
         t.storage.MaxBytes = 16 << 20;
         // Probe 1 is the preflight and probe 2 clears the first 4 MiB; probe 3, for the last 1
         // MiB, finds nothing free. That gives stream_space_check_calls=2 and a 507.
         t.freeSpace = [](int probe) { return probe <= 2 ? uint64_t{1} << 40 : uint64_t{0}; };
       },
       {{std::string(5 << 20, 's')}},
       5 << 20,
       507,
       "insufficient_storage",
       "Kobo 剩余空间不足",
       true,
       "stream_space_check_calls=2"},
      {"flush fails",
       [](auto& t) { t.faults.FailNth("fsync", 1); },
       {{"abc"}},
       3,
       500,
       "internal",
       "",
       true,
       "upload stage=sync file=\"a.epub\" bytes=3 elapsed_ms=0 outcome=error error=\"fsync: "
       "input/output error\""},
      {"rename fails",
       [](auto& t) { t.faults.FailNth("rename", 1); },
       {{"abc"}},
       3,
       500,
       "internal",
       "",
       true,
       "upload stage=rename file=\"a.epub\" elapsed_ms=0 outcome=error"},
      {"file write fails",
       [](auto& t) { t.faults.FailNth("write", 1); },
       {{"abc"}},
       3,
       400,
       "upload_interrupted",
       interrupted,
       true,
       "failure_code=upload_interrupted"},
      {"no random source",
       [](auto& t) { t.storage.Random = &t.failingRandom; },
       {{"abc"}},
       3,
       500,
       "internal",
       "",
       false,
       "failure_code=internal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh harness per case, so one case's files and probe count never reach another.
    Harness h;
    if (c.setup) c.setup(h);
    auto body = std::make_shared<ScriptedBody>();
    body->steps = c.steps;
    net::Request r = Harness::request(body, c.contentLength);
    Result<uploadResult> got = writeRequestAtomically(h.storage, r, "a.epub");
    ASSERT_FALSE(got);
    EXPECT_EQ(statusOf(got.error()), c.status) << got.error();
    EXPECT_EQ(codeOf(got.error()), c.code);
    EXPECT_EQ(messageOf(got.error()), c.message);
    EXPECT_EQ(body->reads > 0, c.readsBody);
    EXPECT_TRUE(c.logText.empty() || h.logged(c.logText)) << c.logText;
    EXPECT_TRUE(
        h.logged("upload stage=timing file=\"a.epub\" outcome=error failure_code=" + c.code + " "));
    std::vector<std::string> left = h.leftovers();
    // A file that was there before stays as it was; nothing else remains.
    if (std::filesystem::exists(h.staging + "/a.epub")) {
      EXPECT_EQ(ReadFile(h.staging + "/a.epub"), "old");
      EXPECT_EQ(left, std::vector<std::string>{"a.epub"});
    } else {
      EXPECT_THAT(left, ::testing::IsEmpty());
    }
  }
}

TEST(WriteRequestAtomicallyTest, NamesTheFileSystemFindsTooLongAreTheBrowsersToChange) {
  // Names within the code-point limit whose UTF-8 bytes exceed the file
  // system's 255: the final name itself, or only the temporary one with its
  // dot, random digits and ".part".
  std::string finalTooLong, temporaryTooLong;
  // 100 characters of 3 UTF-8 bytes each, plus ".epub", make 305 bytes, over 255. The library
  // check's lstat already fails.
  for (int i = 0; i < 100; ++i) finalTooLong += "书";
  // 75 × 3 + 5 = 230 bytes fits, but the temporary name adds 31 bytes, reaching 261, so creating
  // it fails.
  for (int i = 0; i < 75; ++i) temporaryTooLong += "书";
  for (const std::string& name : {finalTooLong + ".epub", temporaryTooLong + ".epub"}) {
    SCOPED_TRACE(name.size());
    Harness h;
    auto body = std::make_shared<ScriptedBody>();
    body->steps = {{"abc"}};
    net::Request r = Harness::request(body, 3);
    Result<uploadResult> got = writeRequestAtomically(h.storage, r, name);
    ASSERT_FALSE(got);
    EXPECT_EQ(statusOf(got.error()), 400);
    EXPECT_EQ(codeOf(got.error()), "invalid_file_name");
    EXPECT_EQ(messageOf(got.error()), "文件名为空、过长或不是有效 UTF-8");
    EXPECT_THAT(h.leftovers(), ::testing::IsEmpty());
  }
}

TEST(WriteRequestAtomicallyTest, ANameStagedWhileTheBodyStreamsWins) {
  Harness h;
  auto body = std::make_shared<ScriptedBody>();
  // The action runs before "def" is served, after the first clash check. The re-check before the
  // rename refuses the upload, and the earlier file survives.
  body->steps = {{"abc"},
                 {[&h] { WriteFile(h.staging + "/a.epub", "first"); }, std::string("def")}};
  net::Request r = Harness::request(body, 6);
  Result<uploadResult> got = writeRequestAtomically(h.storage, r, "a.epub");
  ASSERT_FALSE(got);
  EXPECT_EQ(messageOf(got.error()), "同名文件已经存在");
  EXPECT_EQ(ReadFile(h.staging + "/a.epub"), "first");
  EXPECT_EQ(h.leftovers(), std::vector<std::string>{"a.epub"});
}

TEST(WriteRequestAtomicallyTest, AClientThatGoesAwayIsReportedAsSuch) {
  Harness h;
  auto body = std::make_shared<ScriptedBody>();
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // cancel runs just before the read error, so the context has ended when Run logs it. The reason
  // is "connection_canceled", while the reply stays "interrupted".
  body->steps = {{"abc"}, ScriptedBody::Step(cancel, Error::Text("unexpected EOF"))};
  net::Request r = Harness::request(body, 100);
  r.Context = ctx;
  Result<uploadResult> got = writeRequestAtomically(h.storage, r, "a.epub");
  ASSERT_FALSE(got);
  EXPECT_EQ(messageOf(got.error()), "文件传输中断");
  EXPECT_TRUE(
      h.logged("outcome=error reason=\"connection_canceled\" context_error=\"context canceled\" "
               "error=\"unexpected EOF\""));
  EXPECT_THAT(h.leftovers(), ::testing::IsEmpty());
}

// Records the write-outs an upload starts.
class WritebackLog final : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  Error StartWriteback(int fd, int64_t offset, int64_t length) override {
    ranges.emplace_back(offset, length);
    return inner_.StartWriteback(fd, offset, length);
  }
  std::vector<std::pair<int64_t, int64_t>> ranges;
};

TEST(WriteRequestAtomicallyTest, StartsWritingOutEveryFourMebibytes) {
  Harness h;
  WritebackLog fs(h.space);
  h.storage.FS = &fs;
  h.storage.MaxBytes = 16 << 20;
  // 9 MiB + 5 bytes: write-outs start at 4 MiB and 8 MiB, and the last 1 MiB + 5 bytes are left to
  // the fsync.
  const std::string content = std::string(9 << 20, 'w') + "tail!";
  auto body = std::make_shared<ScriptedBody>();
  body->steps = {content};
  net::Request r = Harness::request(body, static_cast<int64_t>(content.size()));
  Result<uploadResult> got = writeRequestAtomically(h.storage, r, "big.epub");
  ASSERT_TRUE(got) << got.error();
  const int64_t MiB = 1 << 20;
  EXPECT_EQ(fs.ranges,
            (std::vector<std::pair<int64_t, int64_t>>{{0, 4 * MiB}, {4 * MiB, 4 * MiB}}));
  EXPECT_EQ(ReadFile(h.staging + "/big.epub"), content);
}

TEST(RemoveLeftoverUploadsTest, RemovesOnlyUnlockedTemporaryFiles) {
  TempDir dir;
  platform::LinuxFileSystem fs;
  const std::string crashed = ".book.epub.000102030405060708090a0b.part";
  const std::string active = ".other.epub.0c0d0e0f1011121314151617.part";
  // "book.epub" lacks the dot, ".x.part" is too short, and the Z name has non-hex digits, so none
  // of them match.
  for (const auto& name : {crashed, active, std::string("book.epub"), std::string(".x.part"),
                           std::string(".a.epub.ZZZZZZZZZZZZZZZZZZZZZZZZ.part")}) {
    WriteFile(dir / name, "bytes");
  }
  // A directory named like a temporary file is not a regular file and stays.
  std::filesystem::create_directory(dir / ".d.epub.000102030405060708090a0b.part");
  int fd = ::open((dir / active).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // flock conflicts between separate open file descriptions even within one process, so the
  // cleaner's non-blocking attempt on active fails.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  EXPECT_EQ(removeLeftoverUploads(fs, dir.path()), std::vector<std::string>{crashed});
  EXPECT_FALSE(std::filesystem::exists(dir / crashed));
  EXPECT_TRUE(std::filesystem::exists(dir / active));
  EXPECT_TRUE(std::filesystem::exists(dir / "book.epub"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".x.part"));
  ::close(fd);
  // Closing the descriptor released the lock, so the second pass removes active.
  EXPECT_EQ(removeLeftoverUploads(fs, dir.path()), std::vector<std::string>{active});
}

}  // namespace
}  // namespace inkrelay::receiver
