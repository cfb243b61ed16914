// Uploads and batch completion through a real receiver on loopback, with the
// seams an executable cannot offer: the free-space probe and file-system
// faults.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/filesystem.h"
#include "receiver/server_fixture.h"
#include "testsupport/raw_http.h"

namespace inkrelay::receiver {
namespace {

using base::Error;
using base::Result;
using namespace std::chrono_literals;
using testsupport::HttpConn;
using testsupport::JsonOf;
using testsupport::Post;
using testsupport::StatusOf;

// The real file system with switches a test flips while the server runs.
class SwitchableFS final : public platform::ForwardingFileSystem {
 public:
  explicit SwitchableFS(platform::FileSystem& inner) : ForwardingFileSystem(inner) {}

  // Renames of a file of this name fail.
  void FailRenamesOf(const std::string& name) {
    std::lock_guard lock(mu_);
    failRenamesOf_ = name;
  }
  std::atomic<bool> failSyncfs{false};
  // What statfs reports for the upload root.
  std::atomic<uint64_t> freeSpace{uint64_t{1} << 40};
  std::atomic<bool> freeSpaceFails{false};
  // With failSyncfs, this many flushes of a file system still go through first.
  std::atomic<int> syncfsBeforeFailing{0};
  // Flushes become no-ops, for tests that run many batches.
  std::atomic<bool> skipFlushes{false};

  // The rename of a file of this name waits until Release; Held tells
  // whether one is waiting.
  void HoldRenameOf(const std::string& name) {
    std::lock_guard lock(mu_);
    holdRenameOf_ = name;
  }
  bool Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    holdRenameOf_.clear();
    released_.notify_all();
  }

  Error Rename(const std::string& a, const std::string& b) override {
    {
      std::unique_lock lock(mu_);
      if (!failRenamesOf_.empty() && a.ends_with("/" + failRenamesOf_)) {
        return base::ErrnoError("rename", a, EIO);
      }
      if (!holdRenameOf_.empty() && a.ends_with("/" + holdRenameOf_)) {
        held_ = true;
        released_.wait(lock, [&] { return holdRenameOf_.empty(); });
        held_ = false;
      }
    }
    return inner_.Rename(a, b);
  }
  Result<platform::FsStat> Statfs(const std::string&) override {
    if (freeSpaceFails) return base::Fail(Error::Text("statfs: input/output error"));
    return platform::FsStat{1, freeSpace.load()};
  }
  Error Fsync(int fd) override { return skipFlushes ? Error() : inner_.Fsync(fd); }
  Error Syncfs(int fd) override {
    if (failSyncfs && syncfsBeforeFailing-- <= 0) return base::ErrnoError("syncfs", EIO);
    return skipFlushes ? Error() : inner_.Syncfs(fd);
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  std::string failRenamesOf_;  // Guarded by mu_.
  std::string holdRenameOf_;   // Guarded by mu_.
  bool held_ = false;          // Guarded by mu_.
};

class UploadServingTest : public testing::ServerFixture {
 protected:
  UploadServingTest() { env.FS = fs; }

  uint16_t Port() {
    std::string url = server->SessionSnapshot().LoopbackURL;
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  std::string UploadTarget(const std::string& name, const std::string& batch = "") {
    return "/api/upload?ticket=" + Ticket() + "&name=" + name + "&batch=" + batch;
  }
  std::string CompleteTarget(const std::string& batch = "") {
    return "/api/session/complete?ticket=" + Ticket() + "&batch=" + batch;
  }
  std::string Upload(const std::string& name, const std::string& batch, std::string_view body) {
    return Post(Port(), UploadTarget(name, batch), body);
  }
  std::string Complete(const std::string& batch) { return Post(Port(), CompleteTarget(batch)); }
  std::string Staging() { return server->State().Files().StagingDirectory; }
  std::set<std::string> In(const std::string& dir) {
    std::set<std::string> names;
    if (!std::filesystem::exists(dir)) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.insert(e.path().filename());
    return names;
  }
  // Waits until a log line holds text.
  bool Logged(std::string_view text) {
    for (int i = 0; i < 500 && !log.Has(text); ++i) std::this_thread::sleep_for(10ms);
    return log.Has(text);
  }

  std::shared_ptr<SwitchableFS> fs = std::make_shared<SwitchableFS>(real);
};

const std::string kBatchA = "batch-aaaaaaaaaaaa";
const std::string kBatchB = "batch-bbbbbbbbbbbb";

TEST_F(UploadServingTest, OneUploadOrCompletionAtATime) {
  ASSERT_TRUE(Started());
  HttpConn first(Port());
  ASSERT_TRUE(first.Send(testsupport::PostRequest(UploadTarget("slow.epub", kBatchA), "abc", 6)));
  ASSERT_TRUE(Logged("upload stage=accepted file=\"slow.epub\""));

  std::string busy = Upload("other.epub", kBatchA, "xyz");
  EXPECT_EQ(StatusOf(busy), 429);
  EXPECT_EQ(JsonOf(busy)["error"], "receiver_busy");
  EXPECT_EQ(JsonOf(busy)["message"], "Kobo 正在接收另一个文件，请稍后重试");
  std::string completing = Complete(kBatchA);
  EXPECT_EQ(StatusOf(completing), 409);
  EXPECT_EQ(JsonOf(completing)["error"], "upload_in_progress");
  EXPECT_EQ(JsonOf(completing)["message"], "文件仍在传输，请稍后完成");
  EXPECT_TRUE(server->ExpiryState().Active);

  ASSERT_TRUE(first.Send("def"));
  std::string stored = first.ReadResponse().value_or("");
  EXPECT_EQ(StatusOf(stored), 201) << stored;
  EXPECT_EQ(In(Staging()), std::set<std::string>{"slow.epub"});
  EXPECT_FALSE(server->ExpiryState().Active);
  EXPECT_EQ(StatusOf(Complete(kBatchA)), 202);
}

TEST_F(UploadServingTest, FreeSpaceDecidesBeforeTheBody) {
  config.MinFreeBytes = 1000;
  ASSERT_TRUE(Started());
  const std::string body(100, 'b');
  struct Case {
    bool probeFails;
    uint64_t free;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {true, 0, 503, "storage_unavailable"},
      {false, 1000 + 99, 507, "insufficient_storage"},
      {false, 1000 + 100, 201, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fs->freeSpaceFails = c.probeFails;
    fs->freeSpace = c.free;
    const std::string name = "book" + std::to_string(++n) + ".epub";
    std::string reply = Upload(name, "", body);
    EXPECT_EQ(StatusOf(reply), c.status) << reply;
    if (!c.code.empty()) {
      EXPECT_EQ(JsonOf(reply)["error"], c.code);
    }
    EXPECT_EQ(In(Staging()).contains(name), c.status == 201);
  }
  EXPECT_TRUE(log.Has("upload \"book1.epub\" failed: 暂时无法确认 Kobo 剩余空间，请稍后重试"));

  // Space that runs out while the body streams: the guard checks again after 4 MiB.
  fs->freeSpace = uint64_t{1} << 40;
  HttpConn conn(Port());
  const std::string big(5 << 20, 'x');
  ASSERT_TRUE(conn.Send(testsupport::PostRequest(UploadTarget("big.epub"), "", big.size())));
  ASSERT_TRUE(conn.Send(big.substr(0, 1 << 20)));
  fs->freeSpace = 0;
  // The server stops reading once it refuses; the rest may never be taken.
  std::thread rest([&] { (void)conn.Send(big.substr(1 << 20)); });
  std::string reply = conn.ReadResponse().value_or("");
  rest.join();
  EXPECT_EQ(StatusOf(reply), 507) << reply;
  EXPECT_TRUE(testsupport::HasHeader(reply, "Connection: close"));
  EXPECT_FALSE(In(Staging()).contains("big.epub"));
  EXPECT_EQ(In(config.UploadDirectory).size(), 1u);  // the staging directory alone
}

// A guest who sends an empty body every 8 s must not hold an idle session
// open: only a stored file slides the deadline.
TEST_F(UploadServingTest, RefusedUploadsDoNotSlideTheIdleDeadline) {
  ASSERT_TRUE(Started());
  const auto deadline = server->ExpiryState().ExpiresAt;
  for (int i = 0; i < 3; ++i) {
    clock->Advance(8s);
    std::string refused = Upload("empty.epub", "", "");
    EXPECT_EQ(JsonOf(refused)["error"], "empty_file");
    EXPECT_EQ(server->ExpiryState().ExpiresAt, deadline);
    EXPECT_FALSE(server->ExpiryState().Active);
  }
  // A stored book does.
  clock->Advance(8s);
  ASSERT_EQ(StatusOf(Upload("a.epub", "", "x")), 201);
  EXPECT_EQ(server->ExpiryState().ExpiresAt, clock->Now() + kDefaultSessionTTL);
}

TEST_F(UploadServingTest, AFailedRenameRollsThePublicationBackAndTheBatchStaysOpen) {
  ASSERT_TRUE(Started());
  for (const std::string& name :
       {std::string("c.epub"), std::string("a.epub"), std::string("b.epub")}) {
    ASSERT_EQ(StatusOf(Upload(name, kBatchA, "book " + name)), 201);
  }
  const std::string library = config.LibraryDirectory;

  // A book of the same name reached the library by other means.
  testing::WriteFile(library + "/b.epub", "theirs");
  std::string clash = Complete(kBatchA);
  EXPECT_EQ(StatusOf(clash), 409);
  EXPECT_EQ(JsonOf(clash)["error"], "file_exists");
  EXPECT_EQ(In(Staging()), (std::set<std::string>{"a.epub", "b.epub", "c.epub"}));
  std::filesystem::remove(library + "/b.epub");

  fs->FailRenamesOf("b.epub");  // after a.epub went through
  std::string failed = Complete(kBatchA);
  EXPECT_EQ(StatusOf(failed), 500);
  EXPECT_EQ(testsupport::BodyOf(failed),
            "{\"error\":\"internal_error\",\"message\":\"Kobo 接收端发生内部错误\"}\n");
  // The staging directory is named after the ticket, which the log never shows.
  EXPECT_TRUE(
      log.Has("publish batch failed: publish \"b.epub\": rename b.epub: input/output error"));
  EXPECT_FALSE(log.Has(server->SessionSnapshot().Ticket));
  EXPECT_TRUE(In(library).empty());
  EXPECT_EQ(In(Staging()), (std::set<std::string>{"a.epub", "b.epub", "c.epub"}));
  EXPECT_FALSE(server->CompletionRequested().Pending());

  fs->FailRenamesOf("");
  std::string done = Complete(kBatchA);
  EXPECT_EQ(StatusOf(done), 202) << done;
  EXPECT_EQ(JsonOf(done)["fileCount"], 3);
  EXPECT_EQ(In(library), (std::set<std::string>{"a.epub", "b.epub", "c.epub"}));
  EXPECT_EQ(testing::ReadFile(library + "/a.epub"), "book a.epub");
  EXPECT_TRUE(server->CompletionRequested().Pending());
}

TEST_F(UploadServingTest, ACompletionWhoseBarrierFailedRunsOnlyTheBarrierAgain) {
  ASSERT_TRUE(Started());
  ASSERT_EQ(StatusOf(Upload("a.epub", kBatchA, "book a")), 201);
  ASSERT_EQ(StatusOf(Upload("b.epub", kBatchA, "book b")), 201);
  fs->syncfsBeforeFailing = 1;  // the plan's record goes through, the barrier does not
  fs->failSyncfs = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    std::string failed = Complete(kBatchA);
    EXPECT_EQ(StatusOf(failed), 500);
    EXPECT_EQ(JsonOf(failed)["error"], "internal_error");
  }
  EXPECT_TRUE(
      log.Has("publish batch failed: persist published batch: persist staging directory after "
              "publication: syncfs directory filesystem: syncfs: input/output error"));
  EXPECT_FALSE(log.Has("inspect staged file"));
  EXPECT_EQ(In(config.LibraryDirectory), (std::set<std::string>{"a.epub", "b.epub"}));
  EXPECT_EQ(server->SessionSnapshot().Pending, 0);
  // The batch is not through yet: nothing joins it and nothing else starts.
  for (const std::string& batch : {kBatchA, kBatchB, std::string()}) {
    std::string refused = Upload("c.epub", batch, "book c");
    EXPECT_EQ(JsonOf(refused)["error"], "batch_conflict") << batch;
  }
  EXPECT_EQ(StatusOf(Complete(kBatchB)), 409);

  fs->failSyncfs = false;
  std::string done = Complete(kBatchA);
  EXPECT_EQ(StatusOf(done), 202) << done;
  EXPECT_EQ(JsonOf(done)["fileCount"], 2);
  EXPECT_EQ(JsonOf(done)["batchId"], kBatchA);
  EXPECT_EQ(server->PublishedCount(), 2);
  EXPECT_FALSE(std::filesystem::exists(Staging()));
  EXPECT_TRUE(server->CompletionRequested().Pending());
}

TEST_F(UploadServingTest, AStopAfterAFailedBarrierLeavesTheBatchToTheNextStart) {
  ASSERT_TRUE(Started());
  ASSERT_EQ(StatusOf(Upload("a.epub", kBatchA, "book a")), 201);
  fs->syncfsBeforeFailing = 1;
  fs->failSyncfs = true;
  ASSERT_EQ(StatusOf(Complete(kBatchA)), 500);
  fs->failSyncfs = false;
  // The files are in the library already: the stop is not refused for them.
  EXPECT_FALSE(server->requestStop());
  EXPECT_FALSE(server->Close(base::Context::Background()));
  EXPECT_TRUE(log.Has(
      "upload stage=close outcome=kept reason=\"publication plan left for the next start\""));
  EXPECT_EQ(In(Staging()), std::set<std::string>{".batch-plan.json"});

  // The next start runs the barrier and clears the record.
  const std::string staging = Staging();
  ASSERT_TRUE(Started());
  EXPECT_TRUE(log.Has("batch stage=recovery batch=\"" + kBatchA +
                      "\" files=1 moved=0 already_published=1 outcome=published"));
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_EQ(In(config.LibraryDirectory), std::set<std::string>{"a.epub"});
}

TEST_F(UploadServingTest, CloseNeverRemovesStagingUnderARunningPublication) {
  ASSERT_TRUE(Started());
  for (const std::string& name : {std::string("a.epub"), std::string("b.epub")}) {
    ASSERT_EQ(StatusOf(Upload(name, kBatchA, "book " + name)), 201);
  }
  fs->HoldRenameOf("b.epub");
  std::thread completion([&] { (void)Complete(kBatchA); });
  for (int i = 0; i < 500 && !fs->Held(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs->Held());

  // The budget runs out while the publication is in the middle.
  auto budget = base::Context::WithTimeout(base::Context::Background(), 50ms);
  EXPECT_TRUE(server->Close(budget.ctx).Is(base::kDeadlineExceeded));
  EXPECT_TRUE(log.Has("upload stage=close outcome=kept reason=\"publication still running\""));
  EXPECT_EQ(In(Staging()), (std::set<std::string>{".batch-plan.json", "b.epub"}));

  fs->Release();
  completion.join();
  server.reset();  // waits for the publication's thread
  EXPECT_EQ(In(config.LibraryDirectory), (std::set<std::string>{"a.epub", "b.epub"}));
  EXPECT_EQ(testing::ReadFile(config.LibraryDirectory + "/b.epub"), "book b.epub");
}

TEST_F(UploadServingTest, CloseCutsAStreamingUploadAndRemovesWhatTheSessionOwns) {
  ASSERT_TRUE(Started());
  ASSERT_EQ(StatusOf(Upload("staged.epub", kBatchA, "book")), 201);
  HttpConn streaming(Port());
  ASSERT_TRUE(
      streaming.Send(testsupport::PostRequest(UploadTarget("slow.epub", kBatchA), "abc", 6)));
  ASSERT_TRUE(Logged("upload stage=accepted file=\"slow.epub\""));

  // The budget the executable gives Close on SIGTERM.
  auto budget = base::Context::WithTimeout(base::Context::Background(), 10s);
  EXPECT_FALSE(server->Close(budget.ctx));
  EXPECT_FALSE(budget.ctx.Done()) << "the drain did not wait for the upload";
  EXPECT_FALSE(log.Has("upload stage=close outcome=kept"));
  EXPECT_EQ(StatusOf(streaming.ReadResponse().value_or("")), 0) << "the upload got no reply";

  const std::vector<std::string> owned = {Staging(), config.SessionFile, config.StatusFile,
                                          server->config().PairingImageFile};
  server.reset();  // waits for the upload's thread, whose end must not rewrite the files
  for (const std::string& path : owned) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const std::string& name : In(config.UploadDirectory)) {
    EXPECT_FALSE(name.ends_with(".part")) << name;
  }
}

TEST_F(UploadServingTest, AfterOneHundredTwentyEightBatchesNoneMore) {
  config.KeepReceiving = true;
  fs->skipFlushes = true;
  ASSERT_TRUE(Started());
  for (int i = 0; i < 128; ++i) {
    const std::string batch = fmt::format("batch-{:012d}", i);
    ASSERT_EQ(StatusOf(Upload(fmt::format("b{}.txt", i), batch, "t")), 201) << i;
    std::string receipt = Complete(batch);
    ASSERT_EQ(StatusOf(receipt), 202) << i;
    ASSERT_EQ(JsonOf(receipt)["closing"], false);
  }
  for (const char* batch : {"batch-next-aaaaaa", ""}) {
    std::string refused = Upload("late.txt", batch, "t");
    EXPECT_EQ(StatusOf(refused), 409);
    EXPECT_EQ(JsonOf(refused)["error"], "session_batch_limit");
    EXPECT_EQ(JsonOf(refused)["message"], "本次开启已完成 128 批，请结束后重新开启无线传输");
  }
  // A receipt is still there to be asked for.
  EXPECT_EQ(JsonOf(Complete("batch-000000000007"))["fileCount"], 1);
  EXPECT_EQ(server->PublishedCount(), 128);
}

}  // namespace
}  // namespace inkrelay::receiver
