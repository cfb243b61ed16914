/*
 * Tests publishBatch, finishPublication, persistPublishedBatch and the receipt JSON on the real
 * file system in temporary directories. Forwarding file systems log or fail selected renames. The
 * tests cover moves in byte order, planning refusals that leave both directories as they were, a
 * failed rename put back, a failed undo that keeps the plan record, the barrier rules, and receipt
 * field order.
 */
#include "receiver/publication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/json.h"
#include "testsupport/fault_filesystem.h"
#include "platform/filesystem.h"
#include "testsupport/fakes.h"
#include "receiver/test_support.h"

namespace inkrelay::receiver {
namespace {

using base::Error;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Records the renames that reach the real file system.
class RenameLog final : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  // Logs only renames that succeed, as the file name, '>', and the destination directory's last
  // component, e.g. "a.txt>Books".
  Error Rename(const std::string& a, const std::string& b) override {
    Error err = inner_.Rename(a, b);
    if (!err)
      renames.push_back(std::filesystem::path(a).filename().string() + ">" +
                        std::filesystem::path(b).parent_path().filename().string());
    return err;
  }
  std::vector<std::string> renames;
};

// Fails the renames whose 1-based call numbers it is given.
class FailingRenames final : public platform::ForwardingFileSystem {
 public:
  FailingRenames(platform::FileSystem& inner, std::set<int> failing)
      : ForwardingFileSystem(inner), failing_(std::move(failing)) {}
  // Counts every rename, undo renames included, so call numbers run through the plan record, the
  // moves and the rollback.
  Error Rename(const std::string& a, const std::string& b) override {
    // A failing call returns EIO without touching the disk, so the file stays where it was.
    if (failing_.contains(++calls_)) return base::ErrnoError("rename", a + " " + b, EIO);
    return inner_.Rename(a, b);
  }

 private:
  std::set<int> failing_;
  int calls_ = 0;
};

// A staging directory with books and a library, in a fresh temporary directory.
struct Shelves {
  // Each staged file's content names it, so later reads show which file landed where.
  Shelves(std::initializer_list<std::string> staged) {
    std::filesystem::create_directories(staging);
    std::filesystem::create_directories(library);
    for (const auto& name : staged) WriteFile(staging + "/" + name, "book " + name);
  }
  std::set<std::string> in(const std::string& dir) const {
    std::set<std::string> names;
    // A missing directory reads as empty, since publication removes an emptied staging directory.
    if (!std::filesystem::exists(dir)) return names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      names.insert(e.path().filename());
    return names;
  }

  TempDir dir;
  // Declared after dir, so dir is initialised first and the path can be built from it.
  std::string staging = dir / "staging/TICKET";
  std::string library = dir / "Books";
  platform::LinuxFileSystem fs;
  testsupport::FakeRandom random;
};

TEST(PublishBatchTest, MovesEverythingInByteOrderThenPersistsAndDropsStaging) {
  Shelves s{"b.epub", "a.txt", "B.cbz", "书.epub"};
  RenameLog fs(s.fs);
  int barriers = 0;
  Error err = publishBatch(fs, s.random, s.staging, s.library, "",
                           {"书.epub", "b.epub", "a.txt", "B.cbz"}, [&] {
                             ++barriers;
                             // All four files are in the library when the barrier runs, so it runs
                             // after the last move.
                             EXPECT_EQ(s.in(s.library).size(), 4u);  // after every move
                             return Error();
                           });
  ASSERT_FALSE(err) << err;
  // The plan is on record before the first file moves.
  ASSERT_EQ(fs.renames.size(), 5u);
  // The first rename moves the plan's temporary file into the staging directory; its suffix is 16
  // hex digits from the random source.
  EXPECT_THAT(fs.renames[0],
              ::testing::MatchesRegex("\\.batch-plan\\.json\\.[0-9a-f]{16}\\.tmp>TICKET"));
  // Byte order puts uppercase 'B' before lowercase names, and the UTF-8 name last, since its lead
  // byte is above 0x7f.
  EXPECT_EQ(
      std::vector<std::string>(fs.renames.begin() + 1, fs.renames.end()),
      (std::vector<std::string>{"B.cbz>Books", "a.txt>Books", "b.epub>Books", "书.epub>Books"}));
  EXPECT_EQ(barriers, 1);
  EXPECT_EQ(ReadFile(s.library + "/书.epub"), "book 书.epub");
  // With every file moved and the record removed, the emptied staging directory goes as well.
  EXPECT_FALSE(std::filesystem::exists(s.staging));
}

TEST(PublishBatchTest, PlanningRefusalsMoveNothing) {
  struct Case {
    const char* what;
    std::function<void(Shelves&)> setup;
    std::vector<std::string> names;
    int status;  // 500: a plain error
    std::string text;
  };
  const Case cases[] = {
      {"library already holds a name",
       [](Shelves& s) { WriteFile(s.library + "/c.epub", "theirs"); },
       {"a.epub", "c.epub"},
       409,
       "书库中已经存在同名文件"},
      {"dangling link in the library",
       [](Shelves& s) {
         // A dangling link still counts as taken, because Lstat examines the link itself.
         std::filesystem::create_symlink(s.dir / "nowhere", s.library + "/c.epub");
       },
       {"a.epub", "c.epub"},
       409,
       "书库中已经存在同名文件"},
      {"staged link",
       [](Shelves& s) {
         // Lstat reports the link, not the regular file it points to, so planning refuses it.
         std::filesystem::create_symlink(s.staging + "/a.epub", s.staging + "/l.epub");
       },
       {"a.epub", "l.epub"},
       409,
       "暂存内容不是普通文件"},
      {"staged directory",
       [](Shelves& s) { std::filesystem::create_directory(s.staging + "/d.epub"); },
       {"a.epub", "d.epub"},
       409,
       "暂存内容不是普通文件"},
      {"staged file gone",
       nullptr,
       {"a.epub", "gone.epub"},
       500,
       "inspect staged file \"gone.epub\": lstat "},
      {"name escapes", nullptr, {"a.epub", "../x.epub"}, 400, "文件目标超出允许目录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Shelves s{"a.epub", "c.epub"};
    if (c.setup) c.setup(s);
    const auto stagedBefore = s.in(s.staging);
    const auto libraryBefore = s.in(s.library);
    bool barrier = false;
    Error err = publishBatch(s.fs, s.random, s.staging, s.library, "", c.names, [&] {
      barrier = true;
      return Error();
    });
    ASSERT_TRUE(err);
    const base::ApiError* api = err.AsApi();
    // A plain error carries no ApiError, so such cases compare as 500.
    EXPECT_EQ(api ? api->Status : 500, c.status);
    EXPECT_THAT(api ? api->Message : err.text(), ::testing::StartsWith(c.text));
    EXPECT_FALSE(barrier);
    // Planning checks every name before the first rename, so both directories must be exactly as
    // before.
    EXPECT_EQ(s.in(s.staging), stagedBefore);
    EXPECT_EQ(s.in(s.library), libraryBefore);
  }
}

TEST(PublishBatchTest, AFailedRenameAtAnyStepPutsTheBatchBack) {
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    Shelves s{"a.epub", "b.epub", "c.epub"};
    testsupport::FaultFileSystem fs(s.fs);
    // Rename n+1 moves the nth name in sorted order (a, b, c), whatever order the names were
    // passed in.
    fs.FailNth("rename", n + 1);  // the first rename puts the plan on record
    bool barrier = false;
    Error err =
        publishBatch(fs, s.random, s.staging, s.library, "", {"c.epub", "a.epub", "b.epub"}, [&] {
          barrier = true;
          return Error();
        });
    // Example: with n = 2, b.epub's move fails after a.epub moved, and undo renames a.epub back.
    const std::string failed = std::string(1, static_cast<char>('a' + n - 1)) + ".epub";
    EXPECT_EQ(err.text(), "publish \"" + failed + "\": rename " + s.staging + "/" + failed + " " +
                              s.library + "/" + failed + ": input/output error");
    EXPECT_EQ(base::ErrnoOf(err), EIO);
    EXPECT_FALSE(barrier);
    // The undo succeeded, so the record was removed and staging holds only the books.
    EXPECT_EQ(s.in(s.staging), (std::set<std::string>{"a.epub", "b.epub", "c.epub"}));
    EXPECT_THAT(s.in(s.library), ::testing::IsEmpty());
  }
}

TEST(PublishBatchTest, AFailedUndoIsNamedAndLeavesWhatItCouldNotMove) {
  Shelves s{"a.epub", "b.epub", "c.epub"};
  // After the plan's record: c.epub fails; then b.epub goes back, a.epub cannot.
  FailingRenames fs(s.fs, {4, 6});
  Error err = publishBatch(fs, s.random, s.staging, s.library, "", {"a.epub", "b.epub", "c.epub"},
                           [] { return Error(); });
  const std::string lib = s.library, stg = s.staging;
  EXPECT_EQ(err.text(), "publish \"c.epub\": rename " + stg + "/c.epub " + lib +
                            "/c.epub: input/output error; rollback also failed: [rename " + lib +
                            "/a.epub " + stg + "/a.epub: input/output error]");
  EXPECT_EQ(s.in(s.library), std::set<std::string>{"a.epub"});
  // The record stays, so the next start can finish the batch.
  EXPECT_EQ(s.in(s.staging), (std::set<std::string>{".batch-plan.json", "b.epub", "c.epub"}));
}

TEST(PublishBatchTest, BarrierRules) {
  {
    Shelves s{"a.epub"};
    // A batch with files and no barrier is refused before the plan is written, so staging holds
    // only the book.
    Error err = publishBatch(s.fs, s.random, s.staging, s.library, "", {"a.epub"}, nullptr);
    EXPECT_EQ(err.text(), "publication durability barrier is required");
    EXPECT_EQ(s.in(s.staging), std::set<std::string>{"a.epub"});
  }
  {
    Shelves s{"a.epub"};
    Error err = publishBatch(s.fs, s.random, s.staging, s.library, "", {"a.epub"},
                             [] { return Error::Text("fsync directory: x"); });
    EXPECT_EQ(err.text(), "persist published batch: fsync directory: x");
    EXPECT_TRUE(err.Is(kPublishedNotDurable));
    EXPECT_EQ(s.in(s.library), std::set<std::string>{"a.epub"});  // moves are not undone
    // The record stays for another try; a later one that succeeds clears it.
    EXPECT_EQ(s.in(s.staging), std::set<std::string>{".batch-plan.json"});
    // finishPublication alone retries the barrier. When the barrier succeeds, it removes the
    // record and the now-empty staging directory.
    EXPECT_FALSE(finishPublication(s.fs, s.staging, [] { return Error(); }));
    EXPECT_FALSE(std::filesystem::exists(s.staging));
  }
  {
    Shelves s{};
    // An empty batch needs no barrier; it returns after removing the empty staging directory.
    EXPECT_FALSE(publishBatch(s.fs, s.random, s.staging, s.library, "", {}, nullptr));
  }
}

TEST(PersistPublishedBatchTest, FlushesStagingThenLibraryAndSaysWhichFailed) {
  Shelves s{};
  testsupport::FaultFileSystem ok(s.fs);
  EXPECT_FALSE(persistPublishedBatch(ok, s.staging, s.library));
  // Each of the two directories gets one fsync and one syncfs.
  EXPECT_EQ(ok.Calls("fsync"), 2);
  EXPECT_EQ(ok.Calls("syncfs"), 2);

  const std::pair<int, std::string> cases[] = {
      {1,
       "persist staging directory after publication: fsync directory: fsync: input/output error"},
      {2,
       "persist library directory after publication: fsync directory: fsync: input/output error"},
  };
  for (const auto& [n, text] : cases) {
    SCOPED_TRACE(n);
    testsupport::FaultFileSystem fs(s.fs);
    // Failing the first fsync stops at staging; failing the second shows that staging passed and
    // the library failed.
    fs.FailNth("fsync", n);
    EXPECT_EQ(persistPublishedBatch(fs, s.staging, s.library).text(), text);
  }
}

TEST(BatchReceiptTest, FieldsInOrder) {
  EXPECT_EQ(
      base::CompactJSON(batchReceiptJSON("AAAAAAAAAAAAAAAA", 3, false, std::chrono::seconds(5))),
      R"({"batchId":"AAAAAAAAAAAAAAAA","closing":false,"closesInMs":0,"fileCount":3,"published":true,"importRequired":true})");
  EXPECT_EQ(
      base::CompactJSON(batchReceiptJSON("", 0, true, std::chrono::milliseconds(5500))),
      R"({"batchId":"","closing":true,"closesInMs":5500,"fileCount":0,"published":true,"importRequired":false})");
  EXPECT_EQ(
      base::CompactJSON(closedSessionReceiptJSON(7, std::chrono::seconds(5))),
      R"({"closing":true,"closesInMs":5000,"fileCount":7,"published":true,"importRequired":true})");
}

}  // namespace
}  // namespace inkrelay::receiver
