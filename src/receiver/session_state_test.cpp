/*
 * Unit tests of SessionState driven by a fake clock and a fake random source. Each test starts
 * from a fresh session made at 9:30 with an hour of idle time. The tests check the idle deadline,
 * operation counting, the stop and closing rules, batch claims and the scheduling of drawings.
 * They check these both through the public queries and through the session and status files
 * written into a temporary directory. A fault-injecting file system shows that a failed state
 * write is logged while the state still changes.
 */
#include "receiver/session_state.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/random.h"
#include "receiver/server_fixture.h"
#include "testsupport/fakes.h"
#include "testsupport/fault_filesystem.h"

namespace inkrelay::receiver {
namespace {

using namespace std::chrono;
using testing::ExpectAPIError;
using testing::kClosing;
using testing::ReadFile;

// The start instant of every session the fixture makes; deadlines in the tests are read as this
// plus whole hours, minutes or nanoseconds.
const system_clock::time_point kNineThirty = sys_days(2026y / 1 / 1) + hours(9) + minutes(30);
// The ticket every session is built with, and the one TicketValid is checked against.
const char kTicket[] = "AAECAwQFBgcICQoL";

// The expected message of the 409 "receiver_busy" refusal while an update holds the session; the
// next line is the message of a refused manual stop.
const char kBusyUpdating[] = "接收器正在传输、处理批次或更新，请完成当前操作后再试";
const char kStopRefused[] = "仍在接收、发布或有未完成批次；没有关闭接收器";

// A session that started at 9:30 with an hour's idle time, its files in a
// fresh temporary directory.
class SessionStateTest : public ::testing::Test {
 protected:
  // The clock is set in the initializer list, so Make can already read clock.Now() in the body for
  // the start and deadline.
  SessionStateTest() : clock(kNineThirty) { Make(); }

  // A new session on fs (the real file system when null).
  void Make(bool probation = false, platform::FileSystem* fs = nullptr) {
    Session initial;
    initial.State = kStateReady;
    initial.Version = 1;
    initial.Ticket = kTicket;
    initial.StartedAt = clock.Now();
    initial.ExpiresAt = initial.StartedAt + hours(1);
    // The previous session is destroyed before the new one is built on the same files.
    state.reset();
    // A probation session gets a 32-character nonce. An empty string means no probation; per the
    // constructor's contract, a non-empty one makes the session count one operation from the
    // start.
    state = std::make_unique<SessionState>(
        SessionSeams{clock, fs ? *fs : real, random, *logger, changed}, initial, hours(1), files,
        probation ? std::string(32, 'a') : std::string());
  }

  std::string StatusFile() { return ReadFile(files.StatusFile); }
  // The trailing newline anchors the end of the value, so "PUBLISHED_COUNT=3" does not match a
  // line reading "PUBLISHED_COUNT=30".
  bool StatusHas(const std::string& line) {
    return StatusFile().find(line + "\n") != std::string::npos;
  }

  testing::TempDir dir;
  testing::LogCapture log;
  // Kept in a member because the session's seams hold only a reference to the logger, which must
  // outlive it.
  std::shared_ptr<const base::Logger> logger = log.Logger();
  testsupport::FakeClock clock;
  platform::LinuxFileSystem real;
  testsupport::FakeRandom random;
  base::Signal changed;
  // dir is declared before files, so the paths built from it exist when this member is
  // initialised.
  SessionFiles files{dir / "session.json", dir / "status.env", dir / "staging", dir / "Books",
                     dir / "pair.png"};
  std::unique_ptr<SessionState> state;
};

TEST_F(SessionStateTest, OperationsSlideTheIdleDeadlineAndShowInTheFiles) {
  EXPECT_EQ(state->ExpiryState().ExpiresAt, kNineThirty + hours(1));
  // Drain any pending raise, so that the TryTake after BeginOperation reports only that call.
  changed.TryTake();

  // At 10:00 the deadline slides to now + ttl, which is 11:00, or kNineThirty + 90 minutes. The
  // status file shows that deadline to the second.
  clock.Advance(minutes(30));  // 10:00
  ASSERT_FALSE(state->BeginOperation());
  EXPECT_TRUE(changed.TryTake());
  Expiry during = state->ExpiryState();
  EXPECT_TRUE(during.Active);
  EXPECT_EQ(during.ExpiresAt, kNineThirty + minutes(90));
  EXPECT_TRUE(StatusHas("STATE=receiving"));
  EXPECT_TRUE(StatusHas("ACTIVE_OPERATION=true"));
  EXPECT_TRUE(StatusHas("EXPIRES_AT=2026-01-01T11:00:00Z"));
  EXPECT_NE(ReadFile(files.SessionFile).find("\"active\": true"), std::string::npos);

  // The end at 10:50 slides the deadline again, to 11:50, no matter that the operation began at
  // 10:00.
  clock.Advance(minutes(50));  // 10:50
  state->EndOperation();
  EXPECT_TRUE(changed.TryTake());
  Expiry after = state->ExpiryState();
  EXPECT_FALSE(after.Active);
  EXPECT_EQ(after.ExpiresAt, sys_days(2026y / 1 / 1) + hours(11) + minutes(50));
  EXPECT_TRUE(StatusHas("STATE=ready"));
  EXPECT_TRUE(StatusHas("ACTIVE_OPERATION=false"));
  EXPECT_TRUE(StatusHas("EXPIRES_AT=2026-01-01T11:50:00Z"));
  EXPECT_TRUE(StatusHas(
      "EXPIRES_AT_UNIX=" +
      std::to_string(duration_cast<seconds>(after.ExpiresAt.time_since_epoch()).count())));
  // Both files must equal, byte for byte, what the writers produce for the current snapshot, so
  // they show one consistent state.
  Session s = state->Snapshot();
  EXPECT_EQ(ReadFile(files.SessionFile), sessionFileText(s));
  EXPECT_EQ(StatusFile(), statusFileText(s, files.StagingDirectory, files.LibraryDirectory,
                                         files.PairingImageFile));

  state->EndOperation();  // an extra end never drives the count below zero
  // The count was kept at zero, so one begin makes the session active and one end makes it idle
  // again.
  ASSERT_FALSE(state->BeginOperation());
  EXPECT_TRUE(state->ExpiryState().Active);
  state->EndOperation();
  EXPECT_FALSE(state->ExpiryState().Active);
}

// An operation that changed nothing gives back the deadline it slid, so that
// refusals in a row cannot keep an idle session open.
TEST_F(SessionStateTest, AnOperationEndedUnextendedLeavesTheDeadlineWhereItWas) {
  // Three rounds of ten minutes each. Every begin reports the untouched 10:30 deadline, and the
  // unextended end puts it back, although the begin had slid it to now + one hour.
  const auto deadline = kNineThirty + hours(1);
  for (int i = 0; i < 3; ++i) {
    clock.Advance(minutes(10));
    auto before = state->BeginOperationKeepingDeadline();
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(*before, deadline);
    EXPECT_TRUE(state->ExpiryState().Active);
    clock.Advance(seconds(8));
    state->EndOperationUnextended(*before);
    EXPECT_EQ(state->ExpiryState().ExpiresAt, deadline);
    EXPECT_FALSE(state->ExpiryState().Active);
    EXPECT_TRUE(StatusHas("STATE=ready"));
    EXPECT_TRUE(StatusHas("EXPIRES_AT=2026-01-01T10:30:00Z"));
  }
  // The rounds advanced 3 × (10 min + 8 s) = 30 min 24 s, and 30 more minutes brings the clock to
  // 10:31:24. That is past 10:30, so the idle stop succeeds and any later begin is refused as
  // closing.
  clock.Advance(minutes(30));
  EXPECT_TRUE(state->RequestIdleStop(clock.Now()));
  EXPECT_EQ(state->BeginOperationKeepingDeadline().error().text(),
            "接收器正在关闭，请重新开启无线传输");
}

TEST_F(SessionStateTest, AnOperationMayBeginUpToTheDeadlineInstant) {
  // At exactly 10:30, the deadline instant, a begin is still accepted; the end then moves the
  // deadline to 11:30.
  clock.Advance(hours(1));
  ASSERT_FALSE(state->BeginOperation());
  state->EndOperation();  // the deadline is now an hour later again

  // One nanosecond past 11:30 is past the deadline, so the begin is refused as closing and no
  // operation is counted.
  clock.Advance(hours(1) + nanoseconds(1));
  ExpectAPIError(state->BeginOperation(), 409, "receiver_closing", kClosing);
  EXPECT_FALSE(state->ExpiryState().Active);
}

TEST_F(SessionStateTest, ManualStopNeedsAnIdleSessionWithNothingStaged) {
  ASSERT_FALSE(state->BeginOperation());
  ExpectAPIError(state->RequestStop(), 409, "receiver_busy", kStopRefused);
  state->EndOperation();

  // An upload in the unidentified batch stages one file, and that alone makes RequestStop refuse.
  state->RecordUpload("", "book.epub");
  ExpectAPIError(state->RequestStop(), 409, "receiver_busy", kStopRefused);
  EXPECT_TRUE(state->Discoverable());

  // Staged files do not hold off an idle stop; Close discards them.
  EXPECT_FALSE(state->RequestIdleStop(clock.Now()));
  // Two hours on, past the 10:30 deadline, the idle stop closes the session. PENDING_COUNT still
  // shows the staged file.
  clock.Advance(hours(2));
  EXPECT_TRUE(state->RequestIdleStop(clock.Now()));
  EXPECT_FALSE(state->Discoverable());
  EXPECT_TRUE(StatusHas("STATE=closing"));
  EXPECT_TRUE(StatusHas("PENDING_COUNT=1"));
}

TEST_F(SessionStateTest, AcceptedManualStopClosesTheSession) {
  ASSERT_FALSE(state->RequestStop());
  EXPECT_FALSE(state->Discoverable());
  EXPECT_TRUE(StatusHas("STATE=closing"));
  EXPECT_NE(ReadFile(files.SessionFile).find("\"state\": \"closing\""), std::string::npos);
  ExpectAPIError(state->BeginOperation(), 409, "receiver_closing", kClosing);
}

TEST_F(SessionStateTest, IdleStopWaitsForRunningOperationsAndTheDeadline) {
  ASSERT_FALSE(state->BeginOperation());
  // Three hours inside one operation is past the deadline. Still, the running operation blocks the
  // idle stop and keeps the ticket valid.
  clock.Advance(hours(3));
  EXPECT_FALSE(state->RequestIdleStop(clock.Now()));
  EXPECT_TRUE(state->TicketValid(kTicket)) << "a long operation keeps its ticket";
  state->EndOperation();
  // The end at 12:30 slid the deadline to 13:30. The stop is refused one nanosecond before that
  // instant and accepted at it.
  EXPECT_FALSE(state->RequestIdleStop(clock.Now() + hours(1) - nanoseconds(1)));
  EXPECT_TRUE(state->RequestIdleStop(clock.Now() + hours(1)));
}

TEST_F(SessionStateTest, CompletedBatchReadsAsClosing) {
  ASSERT_FALSE(state->BeginOperation());
  // A closing record inside an operation. After the end, the status reads closing rather than
  // ready, because the batch ended the session.
  state->RecordPublished("", 3, true);
  state->EndOperation();
  EXPECT_EQ(state->PublishedCount(), 3);
  EXPECT_TRUE(StatusHas("STATE=closing"));
  EXPECT_TRUE(StatusHas("PUBLISHED_COUNT=3"));
  EXPECT_NE(ReadFile(files.SessionFile).find("\"publishedCount\": 3,"), std::string::npos);
}

TEST_F(SessionStateTest, ProbationHoldsTheServerBusy) {
  // The probation session holds one operation from the start, so it reads as active and refuses
  // both a begin and a manual stop.
  Make(true);
  EXPECT_TRUE(state->ExpiryState().Active);
  ExpectAPIError(state->BeginOperation(), 409, "receiver_busy", kBusyUpdating);
  ExpectAPIError(state->RequestStop(), 409, "receiver_busy", kStopRefused);
}

TEST_F(SessionStateTest, FailedStateWritesAreLoggedAndTheStateStillChanges) {
  // The renames made while constructing are counted first, so FailNth hits the session file's
  // rename in BeginOperation and nothing earlier.
  auto faulty = std::make_shared<testsupport::FaultFileSystem>(real);
  Make(false, faulty.get());
  const int renames = faulty->Calls("rename");
  faulty->FailNth("rename", renames + 1);  // the next session file write
  ASSERT_FALSE(state->BeginOperation());
  EXPECT_TRUE(state->ExpiryState().Active);
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(
                "session stage=extend outcome=error target=session error=\"write session file: "),
            std::string::npos)
      << lines.back();
  EXPECT_TRUE(StatusHas("STATE=receiving")) << "the status file is still written";

  // After this point the next rename is the session file's and the second is the status file's, so
  // only EndOperation's status write fails.
  faulty->FailNth("rename", faulty->Calls("rename") + 2);  // the status file this time
  state->EndOperation();
  EXPECT_TRUE(
      log.Has("session stage=extend outcome=error target=status error=\"write status file: "));
}

// What a completion finds for each batch it may name.
TEST_F(SessionStateTest, ClaimsTheOpenBatchOnly) {
  using Outcome = BatchClaim::Outcome;
  const std::string a = "batch-aaaaaaaaaaaa";
  const std::string b = "batch-bbbbbbbbbbbb";
  // Nothing is staged and no batch is open: the empty batch claims nothing, and a named batch
  // conflicts.
  EXPECT_EQ(state->ClaimBatch("").Result, Outcome::Empty);
  EXPECT_EQ(state->ClaimBatch(a).Result, Outcome::Conflict) << "no batch is open";

  state->RecordUpload(a, "one.epub");
  state->RecordUpload(a, "two.epub");
  EXPECT_EQ(state->ClaimBatch(b).Result, Outcome::Conflict);
  // The names come back in sorted order, the set's order, not in upload order.
  BatchClaim open = state->ClaimBatch(a);
  EXPECT_EQ(open.Result, Outcome::Publish);
  EXPECT_EQ(open.Names, (std::vector<std::string>{"one.epub", "two.epub"}));
  // A non-empty Error is a refusal: B may not upload while A is open.
  EXPECT_TRUE(state->CheckUploadBatch(b)) << "another batch waits for this one";

  // Once A has its receipt, claiming A again replays its count of 2, and B is allowed to begin.
  state->RecordPublished(a, 2, false);
  BatchClaim replay = state->ClaimBatch(a);
  EXPECT_EQ(replay.Result, Outcome::Replay);
  EXPECT_EQ(replay.Count, 2);
  EXPECT_FALSE(state->CheckUploadBatch(b));
  EXPECT_TRUE(state->Discoverable());

  // A closing record for the unidentified batch ends the session. The later claim reports
  // SessionClosed with the run's total: 2 from A plus this 1 gives 3.
  state->RecordUpload("", "three.epub");
  state->RecordPublished("", 1, true);
  EXPECT_TRUE(state->Completed());
  EXPECT_FALSE(state->Discoverable());
  BatchClaim closed = state->ClaimBatch("");
  EXPECT_EQ(closed.Result, Outcome::SessionClosed);
  EXPECT_EQ(closed.Count, 3);
}

// A drawing is scheduled only while the session is not closing.
TEST_F(SessionStateTest, SchedulesOnlyBeforeClosing) {
  // The end of discovery does not stop scheduling; only BeginClosing does, so just the first two
  // callbacks run.
  int runs = 0;
  EXPECT_TRUE(state->IfNotClosing([&] { ++runs; }));
  state->EndDiscovery();
  EXPECT_TRUE(state->IfNotClosing([&] { ++runs; })) << "the listener's end is not a close";
  state->BeginClosing();
  EXPECT_FALSE(state->IfNotClosing([&] { ++runs; }));
  EXPECT_EQ(runs, 2);
  ExpectAPIError(state->BeginOperation(), 409, "receiver_closing", kClosing);
}

}  // namespace
}  // namespace inkrelay::receiver
