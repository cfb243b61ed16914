#include "receiver/upload_recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <set>

#include "base/log.h"
#include "testsupport/fault_filesystem.h"
#include "testsupport/fakes.h"
#include "receiver/batch_plan.h"
#include "receiver/publication.h"
#include "receiver/server_fixture.h"

namespace inkrelay::receiver {
namespace {

using base::Error;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::set<std::string> in(const std::string& dir) {
  std::set<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// An upload root as a killed receiver left it, and the library beside it.
struct Leftovers {
  Leftovers() {
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(library);
  }
  // A staging directory named like a session's, with these staged books.
  std::string Staging(const std::string& ticket, std::initializer_list<std::string> staged) {
    const std::string dir = root + "/" + ticket;
    std::filesystem::create_directories(dir);
    for (const auto& name : staged) WriteFile(dir + "/" + name, "book " + name);
    return dir;
  }
  void Plan(const std::string& dir, std::vector<std::string> names) {
    ASSERT_FALSE(writeBatchPlan(fs, random, dir, BatchPlan{"batch-aaaaaaaaaaaa", library, names}));
  }
  // Recovers as a starting receiver does, then lets the root go.
  void Recover() { ASSERT_TRUE(recoverUploadRoot(fs, root, *logger)); }

  TempDir dir;
  std::string root = dir / "staging";
  std::string library = dir / "Books";
  platform::LinuxFileSystem fs;
  testsupport::FakeRandom random;
  testing::LogCapture log;
  std::shared_ptr<const base::Logger> logger = log.Logger();
};

bool hasLine(testing::LogCapture& log, const std::string& text) {
  bool found = log.Has(text);
  if (!found) {
    for (const auto& l : log.Lines()) ADD_FAILURE() << "logged: " << l;
  }
  return found;
}

TEST(RecoverUploadRootTest, WhatEachLeftoverBecomes) {
  Leftovers l;
  const std::string abandoned = l.Staging("AAAAAAAAAAAAAAAA", {"x.epub", "y.txt"});
  const std::string halfway = l.Staging("BBBBBBBBBBBBBBBB", {"b.epub"});
  l.Plan(halfway, {"a.epub", "b.epub"});
  WriteFile(l.library + "/a.epub", "book a.epub");  // moved before the kill
  const std::string taken = l.Staging("CCCCCCCCCCCCCCCC", {"c.epub"});
  l.Plan(taken, {"c.epub"});
  WriteFile(l.library + "/c.epub", "theirs");
  const std::string vanished = l.Staging("DDDDDDDDDDDDDDDD", {});
  l.Plan(vanished, {"d.epub"});
  const std::string garbled = l.Staging("EEEEEEEEEEEEEEEE", {"e.epub"});
  WriteFile(garbled + "/.batch-plan.json", "{\"version\":1,");
  const std::string foreign = l.Staging("not-a-session", {"f.epub"});
  WriteFile(l.root + "/.g.epub.000102030405060708090a0b.part", "half");

  l.Recover();

  // Never began publishing: removed, one line per file.
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(
      hasLine(l.log, "upload stage=recovery target=staged file=\"x.epub\" outcome=removed"));
  EXPECT_TRUE(hasLine(l.log, "upload stage=recovery target=staged file=\"y.txt\" outcome=removed"));
  EXPECT_TRUE(
      hasLine(l.log, "upload stage=recovery target=staging_directory files=2 outcome=removed"));
  // Began publishing: finished.
  EXPECT_FALSE(std::filesystem::exists(halfway));
  EXPECT_EQ(ReadFile(l.library + "/b.epub"), "book b.epub");
  EXPECT_TRUE(hasLine(l.log,
                      "batch stage=recovery batch=\"batch-aaaaaaaaaaaa\" files=2 moved=1 "
                      "already_published=1 outcome=published"));
  // Cannot be finished safely: left as it is, nothing overwritten.
  EXPECT_EQ(ReadFile(l.library + "/c.epub"), "theirs");
  EXPECT_EQ(in(taken), (std::set<std::string>{".batch-plan.json", "c.epub"}));
  EXPECT_TRUE(hasLine(l.log,
                      "batch stage=recovery batch=\"batch-aaaaaaaaaaaa\" files=1 outcome=left "
                      "error=\"publication plan cannot be carried out safely: destination taken by "
                      "another file: \\\"c.epub\\\"\""));
  EXPECT_EQ(in(vanished), std::set<std::string>{".batch-plan.json"});
  EXPECT_TRUE(hasLine(l.log, "neither staged nor published file is there: \\\"d.epub\\\""));
  EXPECT_EQ(in(garbled), (std::set<std::string>{".batch-plan.json", "e.epub"}));
  EXPECT_TRUE(
      hasLine(l.log, "batch stage=recovery outcome=left error=\"invalid publication plan: "));
  // Not a session's: not ours to judge.
  EXPECT_EQ(in(foreign), std::set<std::string>{"f.epub"});
  EXPECT_TRUE(hasLine(l.log,
                      "upload stage=recovery target=temporary "
                      "file=\".g.epub.000102030405060708090a0b.part\" outcome=removed"));
  EXPECT_EQ(in(l.root), (std::set<std::string>{"CCCCCCCCCCCCCCCC", "DDDDDDDDDDDDDDDD",
                                               "EEEEEEEEEEEEEEEE", "not-a-session"}));
  EXPECT_EQ(in(l.library), (std::set<std::string>{"a.epub", "b.epub", "c.epub"}));
}

TEST(RecoverUploadRootTest, LeavesTheStagingOfARunningReceiverAlone) {
  Leftovers l;
  auto running = recoverUploadRoot(l.fs, l.root, *l.logger);
  ASSERT_TRUE(running) << running.error();
  const std::string live = l.Staging("AAAAAAAAAAAAAAAA", {"x.epub"});
  l.Plan(live, {"x.epub"});

  auto second = recoverUploadRoot(l.fs, l.root, *l.logger);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(hasLine(
      l.log, "upload stage=recovery outcome=skipped reason=\"another receiver is running\""));
  EXPECT_EQ(in(live), (std::set<std::string>{".batch-plan.json", "x.epub"}));

  // Once both have stopped, the next start finishes the batch.
  running->reset();
  second->reset();
  l.Recover();
  EXPECT_EQ(in(l.library), std::set<std::string>{"x.epub"});
  EXPECT_FALSE(std::filesystem::exists(live));
}

// A publication cut off after every number of durable steps (the way a
// power cut or a kill stops it), then the next start: the batch is in the
// library whole, or not at all and its staged files are gone.
TEST(RecoverUploadRootTest, APublicationCutAtAnyStepEndsWholeOrNotAtAll) {
  const std::vector<std::string> names = {"a.epub", "b.epub", "c.epub", "d.txt"};
  int whole = 0, none = 0;
  for (int n = 0;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 100) << "the publication never finished";
    Leftovers l;
    const std::string staging =
        l.Staging("AAAAAAAAAAAAAAAA", {"a.epub", "b.epub", "c.epub", "d.txt"});
    testsupport::FaultFileSystem cut(l.fs);
    cut.CrashAfter(n);
    Error err = publishBatch(cut, l.random, staging, l.library, "", names,
                             [&] { return persistPublishedBatch(cut, staging, l.library); });
    const bool finished = !err;

    l.Recover();
    EXPECT_THAT(in(l.root), ::testing::IsEmpty());
    const std::set<std::string> published = in(l.library);
    if (published.empty()) {
      ++none;
    } else {
      ASSERT_EQ(published.size(), names.size());
      for (const auto& name : names) EXPECT_EQ(ReadFile(l.library + "/" + name), "book " + name);
      ++whole;
    }
    if (finished) break;
  }
  // Both outcomes occurred: cuts before the plan was on record, and after.
  EXPECT_GT(none, 0);
  EXPECT_GT(whole, 1);
}

}  // namespace
}  // namespace inkrelay::receiver
