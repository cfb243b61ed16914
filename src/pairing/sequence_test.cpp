/*
 * Tests the pairing sequence on the Linux file system in a temporary directory. They check the
 * exact state file after initialising and after each reservation, the rejection of each bad stored
 * state, exhaustion near 2^53, and sticky failure after injected write, rename or syncfs faults.
 * Forked children check lock exclusion between processes, and a run killed at chosen durable steps
 * must never repeat a number. PairingStateTest adds the identity file and checks how
 * openDevicePairingState creates, marks and refuses.
 */
#include "pairing/sequence.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "testsupport/fault_filesystem.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fakes.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::pairing {
namespace {

// A device id that passes the id check, used wherever a valid id is needed.
constexpr std::string_view kID = "device_id-0123456789";

using testsupport::TempDir;

using testsupport::ReadFileIfAny;
using testsupport::WriteFile;

// The exact bytes encodeState writes for kID, so the tests can compare files byte for byte.
std::string stateText(uint64_t reserved) {
  return R"({"version":1,"deviceId":")" + std::string(kID) + R"(","reservedThrough":)" +
         std::to_string(reserved) + "}";
}

class SequenceTest : public ::testing::Test {
 protected:
  // The file sits in a subdirectory that does not exist yet, so InitializePairingSequence must
  // create it.
  std::string path() const { return dir_ / "state/pairing-sequence.json"; }
  // Records a failed opening and returns null, so callers stop on ASSERT_TRUE.
  std::unique_ptr<PairingSequence> open(platform::FileSystem& fs) {
    auto seq = OpenPairingSequence(fs, random_, path(), std::string(kID));
    EXPECT_TRUE(seq.has_value()) << seq.error();
    return seq ? std::move(*seq) : nullptr;
  }

  TempDir dir_;
  platform::LinuxFileSystem fs_;
  testsupport::FakeRandom random_;
};

TEST_F(SequenceTest, FreshSequenceStartsAtOneAndReservesBlocksAhead) {
  ASSERT_FALSE(InitializePairingSequence(fs_, path(), std::string(kID)));
  EXPECT_EQ(ReadFileIfAny(path()), stateText(0));
  EXPECT_EQ(std::filesystem::status(path()).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(dir_ / "state").permissions(), std::filesystem::perms(0700));
  EXPECT_TRUE(std::filesystem::exists(path() + ".lock"));

  auto seq = open(fs_);
  ASSERT_TRUE(seq);
  for (uint64_t want = 1; want <= 3; ++want) EXPECT_EQ(seq->Next(), want);
  // The reservation is made by the first Next, not by opening: the file moved from 0 to 256.
  EXPECT_EQ(ReadFileIfAny(path()), stateText(256));
  ASSERT_FALSE(seq->Close());
  EXPECT_FALSE(seq->Close()) << "a second close does nothing";
  EXPECT_EQ(seq->Next().error().text(), "pairing sequence unavailable");

  // A restart skips the rest of the block: 4 to 256 count as used.
  seq = open(fs_);
  ASSERT_TRUE(seq);
  // 257, because the stored 256 counts as fully used after a reopen.
  EXPECT_EQ(seq->Next(), 257u);
  EXPECT_EQ(ReadFileIfAny(path()), stateText(512));
  // Numbers 258 to 512 come from the block already reserved, so the file stays at 512.
  for (uint64_t want = 258; want <= 512; ++want) ASSERT_EQ(seq->Next(), want);
  EXPECT_EQ(ReadFileIfAny(path()), stateText(512));
  EXPECT_EQ(seq->Next(), 513u);
  EXPECT_EQ(ReadFileIfAny(path()), stateText(768));
}

TEST_F(SequenceTest, InitializeRefusesBadConfigurationAndAnExistingFile) {
  EXPECT_EQ(InitializePairingSequence(fs_, path(), "short").text(),
            "invalid pairing sequence configuration");
  EXPECT_EQ(InitializePairingSequence(fs_, "", std::string(kID)).text(),
            "invalid pairing sequence configuration");
  EXPECT_EQ(OpenPairingSequence(fs_, random_, path(), "bad id!").error().text(),
            "invalid pairing sequence configuration");
  // An existing file makes initialising return an error, and its contents are left alone.
  WriteFile(path(), stateText(512));
  EXPECT_TRUE(InitializePairingSequence(fs_, path(), std::string(kID)));
  EXPECT_EQ(ReadFileIfAny(path()), stateText(512));
}

TEST_F(SequenceTest, OpenRefusesStoredStatesThatCouldRepeatNumbers) {
  const std::string id(kID);
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {stateText(300), "invalid pairing sequence reservation"},
      {R"({"version":1,"deviceId":")" + id + R"(","reservedThrough":null})",
       "invalid pairing sequence reservation"},
      {R"({"version":1,"deviceId":")" + id + R"("})", "invalid pairing sequence reservation"},
      {stateText(uint64_t{1} << 53), "invalid pairing sequence reservation"},
      {R"({"version":1,"deviceId":")" + id + R"(","reservedThrough":256,"extra":1})",
       "invalid pairing sequence state"},
      {R"({"version":1,"deviceId":"other_device_000001","reservedThrough":256})",
       "invalid pairing sequence state"},
      {R"({"version":2,"deviceId":")" + id + R"(","reservedThrough":256})",
       "invalid pairing sequence state"},
      {R"({"version":1,"deviceId":")" + id + R"(","reservedThrough":-256})",
       "invalid pairing sequence state"},
      {R"({"version":1,"deviceId":")" + id + R"(","reservedThrough":"256"})",
       "invalid pairing sequence state"},
      {"not json", "invalid pairing sequence state"},
      {stateText(256) + std::string(4096, ' '), "invalid pairing sequence state"},
      {stateText(256) + stateText(512), "trailing pairing sequence data"},
      {stateText(300) + "x", "invalid pairing sequence reservation"},
  };
  // Each case opens again under the same lock. A failure that kept the lock would make the next
  // case fail with the flock error instead of its expected text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 120));
    WriteFile(path(), c.bytes);
    auto seq = OpenPairingSequence(fs_, random_, path(), id);
    ASSERT_FALSE(seq.has_value());
    EXPECT_EQ(seq.error().text(), c.want);
  }
  // Trailing white space is fine, and every failure above released the lock.
  WriteFile(path(), stateText(256) + "\n \n");
  auto seq = open(fs_);
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->Next(), 257u);

  ASSERT_FALSE(seq->Close());
  std::filesystem::remove(path());
  // The regular file is replaced by a link to a valid state, so only the link check can refuse it.
  std::filesystem::create_symlink(dir_ / "elsewhere.json", path());
  WriteFile(dir_ / "elsewhere.json", stateText(0));
  EXPECT_EQ(OpenPairingSequence(fs_, random_, path(), id).error().text(),
            "pairing sequence must be a regular file");
}

TEST_F(SequenceTest, ExhaustionAndFailedReservationsDisableTheSequence) {
  // The highest reservation that can still be raised; the next block ends at 2^53 - 256.
  const uint64_t last = (uint64_t{1} << 53) - 512;
  WriteFile(path(), stateText(last));
  auto seq = open(fs_);
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->Next(), last + 1);
  for (uint64_t n = last + 2; n <= last + 256; ++n) ASSERT_EQ(seq->Next(), n);
  // next_ is now 2^53 - 255, past the reservation of 2^53 - 256, which is above kLastReservation.
  EXPECT_EQ(seq->Next().error().text(), "pairing sequence exhausted");
  EXPECT_EQ(seq->Next().error().text(), "pairing sequence unavailable");
  EXPECT_EQ(ReadFileIfAny(path()), stateText(last + 256));
  EXPECT_EQ(last + 256, (uint64_t{1} << 53) - 256) << "the largest number ever handed out";
  ASSERT_FALSE(seq->Close());

  struct Case {
    std::string op;
    std::string want;
  } cases[] = {
      {"rename", "pairing sequence reservation failed"},
      {"write", "pairing sequence reservation failed"},
      {"syncfs", "pairing sequence persistence unconfirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Each case starts from 256 on a fresh faulty file system, so the injected fault hits the
    // reservation made by the first Next.
    WriteFile(path(), stateText(256));
    testsupport::FaultFileSystem faulty(fs_);
    faulty.FailNth(c.op, 1);
    seq = open(faulty);
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->Next().error().text(), c.want);
    EXPECT_EQ(seq->Next().error().text(), "pairing sequence unavailable");
    ASSERT_FALSE(seq->Close());
    // Whatever reached the file, the next run starts beyond it.
    seq = open(fs_);
    ASSERT_TRUE(seq);
    auto next = seq->Next();
    ASSERT_TRUE(next);
    // Depending on whether 512 reached the file, the next run starts at 257 or 513. Either way it
    // is never at or below the stored 256.
    EXPECT_GE(*next, 257u);
    ASSERT_FALSE(seq->Close());
  }
}

// Runs body in a forked child and returns its wait status. The child never
// returns into the test framework.
template <typename F>
int inChild(F body) {
  // The child runs body and ends with _exit, so it never reaches the parent's test code or its
  // exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Kills the process at the n-th durable step of a reservation: after the
// rename that stores it, or during the flushes that follow.
class KillingFileSystem : public platform::ForwardingFileSystem {
 public:
  KillingFileSystem(platform::FileSystem& inner, std::string op, int nth)
      : ForwardingFileSystem(inner), op_(std::move(op)), nth_(nth) {}
  // The kill comes after the inner rename, so the new state is in place even though the caller
  // never learns the rename succeeded.
  base::Error Rename(const std::string& a, const std::string& b) override {
    base::Error err = inner_.Rename(a, b);
    step("rename");
    return err;
  }
  // This kill comes before the inner call, so the flush it would have done never happens.
  base::Error Fsync(int fd) override {
    step("fsync");
    return inner_.Fsync(fd);
  }
  base::Error Syncfs(int fd) override {
    step("syncfs");
    return inner_.Syncfs(fd);
  }

 private:
  void step(const std::string& op) {
    // SIGKILL cannot be caught, so no destructor runs. The kernel drops the flock when the dying
    // process's descriptors are closed.
    if (op == op_ && ++count_ == nth_) ::kill(::getpid(), SIGKILL);
  }
  std::string op_;
  int nth_;
  int count_ = 0;
};

TEST_F(SequenceTest, NoNumberRepeatsAcrossKillsBetweenReservationAndUse) {
  ASSERT_FALSE(InitializePairingSequence(fs_, path(), std::string(kID)));
  std::vector<uint64_t> used;
  // Each run hands out numbers, "using" each by writing it to the pipe, and is
  // killed in the middle of some reservation (or right after handing one out).
  const std::vector<std::pair<std::string, int>> kills = {
      {"rename", 1}, {"fsync", 2}, {"syncfs", 1}, {"rename", 2}, {"none", 0},
      {"fsync", 1},  {"syncfs", 2}, {"rename", 3}, {"none", 0}, {"syncfs", 3},
  };
  for (size_t round = 0; round < kills.size(); ++round) {
    const auto& [op, nth] = kills[round];
    SCOPED_TRACE(testing::Message() << "round " << round << " kill at " << op << " #" << nth);
    int fds[2];
    // A new pipe each round. The child writes each number as soon as Next returns it, which stands
    // for sending it.
    ASSERT_EQ(::pipe(fds), 0);
    // Enough numbers for four reservations, so every planned kill comes.
    const int count = 800 + static_cast<int>(round) * 37;
    int status = inChild([&, op = op, nth = nth] {
      ::close(fds[0]);
      KillingFileSystem killing(fs_, op, nth);
      // Real random names: a killed run leaves its temporary file behind.
      platform::LinuxRandom random;
      auto seq = OpenPairingSequence(killing, random, path(), std::string(kID));
      if (!seq) ::_exit(3);
      for (int i = 0; i < count; ++i) {
        auto n = (*seq)->Next();
        if (!n) ::_exit(4);
        // The raw 8-byte value, read back in the same layout by the parent.
        if (::write(fds[1], &*n, sizeof *n) != sizeof *n) ::_exit(5);
        // In the "none" rounds the child dies halfway through a block, after handing a number out,
        // not during a reservation.
        if (op == "none" && i == count / 2) ::kill(::getpid(), SIGKILL);
      }
      ::_exit(0);
    });
    ::close(fds[1]);
    // The read returns 0 once the dead child's write end is gone, because the parent closed its
    // own copy first.
    uint64_t n;
    while (::read(fds[0], &n, sizeof n) == sizeof n) used.push_back(n);
    ::close(fds[0]);
    // Exit codes 3, 4 and 5 mark a failed open, a failed Next or a failed pipe write. Only a
    // signal means the planned kill came.
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  }
  ASSERT_FALSE(used.empty());
  // Strictly increasing across all ten rounds means no number was handed out twice.
  for (size_t i = 1; i < used.size(); ++i) {
    ASSERT_LT(used[i - 1], used[i]) << "number " << used[i] << " after " << used[i - 1];
  }
  auto seq = open(fs_);
  ASSERT_TRUE(seq);
  // A last opening continues beyond every number any killed run handed out.
  EXPECT_GT(seq->Next().value_or(0), used.back());
}

TEST_F(SequenceTest, SecondProcessIsRefusedByTheLock) {
  ASSERT_FALSE(InitializePairingSequence(fs_, path(), std::string(kID)));
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    auto seq = OpenPairingSequence(fs_, random_, path(), std::string(kID));
    // The child reports whether it got the lock, then keeps it.
    char c = seq ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  auto second = OpenPairingSequence(fs_, random_, path(), std::string(kID));
  ASSERT_FALSE(second.has_value());
  // The lock's error reaches the caller unchanged.
  EXPECT_EQ(second.error().text(), "flock: resource temporarily unavailable");
  // This file's lock is other.json.lock, separate from the held one, so initialising succeeds.
  EXPECT_FALSE(InitializePairingSequence(fs_, dir_ / "state/other.json", std::string(kID)))
      << "another sequence has its own lock";

  ::close(release[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  // The child's exit closed its lock descriptor, which released the flock.
  auto afterExit = OpenPairingSequence(fs_, random_, path(), std::string(kID));
  EXPECT_TRUE(afterExit.has_value()) << "the lock ends with its holder";
}

class PairingStateTest : public SequenceTest {
 protected:
  std::string identityPath() const { return dir_ / "identity.json"; }
  deviceIdentity makeIdentity() {
    testsupport::FakeClock clock;
    // Creates the identity file at identityPath, unmarked.
    auto id = loadOrCreateDeviceIdentity(fs_, random_, clock, identityPath(), "");
    EXPECT_TRUE(id.has_value());
    return *id;
  }
};

TEST_F(PairingStateTest, FirstOpeningCreatesTheSequenceAndMarksTheIdentity) {
  deviceIdentity created = makeIdentity();
  auto state = openDevicePairingState(fs_, random_, identityPath(), path());
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_EQ(state->Identity.ID, created.ID);
  EXPECT_TRUE(state->Identity.PairingInitialized);
  auto stored = DecodeDeviceIdentity(ReadFileIfAny(identityPath()).value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->PairingInitialized);
  // A new sequence starts at 1, and its first block is reserved right away.
  EXPECT_EQ(state->Sequence->Next(), 1u);
  EXPECT_EQ(ReadFileIfAny(path()), R"({"version":1,"deviceId":")" + created.ID +
                                  R"(","reservedThrough":256})");
  // The lock stays with the open state.
  EXPECT_EQ(openDevicePairingState(fs_, random_, identityPath(), path()).error().text(),
            "pairing state unavailable; explicit recovery required");
  ASSERT_FALSE(state->Sequence->Close());

  auto again = openDevicePairingState(fs_, random_, identityPath(), path());
  ASSERT_TRUE(again.has_value());
  // Reopening skips the rest of the first block.
  EXPECT_EQ(again->Sequence->Next(), 257u);
}

TEST_F(PairingStateTest, MismatchedStatesNeedExplicitRecovery) {
  const std::string unavailable = "pairing state unavailable; explicit recovery required";
  // No identity at all.
  EXPECT_EQ(openDevicePairingState(fs_, random_, identityPath(), path()).error().text(),
            unavailable);
  // A marked identity whose sequence was lost: starting over would repeat numbers.
  deviceIdentity id = makeIdentity();
  // An identity marked as initialised, with no sequence file.
  id.PairingInitialized = true;
  WriteFile(identityPath(), EncodeDeviceIdentity(id));
  EXPECT_EQ(openDevicePairingState(fs_, random_, identityPath(), path()).error().text(),
            unavailable);
  // openDevicePairingState refuses instead of creating a new sequence that would restart at 1.
  EXPECT_FALSE(std::filesystem::exists(path())) << "nothing is repaired";
  // A sequence of another device.
  WriteFile(path(), stateText(256));
  EXPECT_EQ(openDevicePairingState(fs_, random_, identityPath(), path()).error().text(),
            unavailable);
  // An identity that is a link.
  std::filesystem::rename(identityPath(), dir_ / "real.json");
  std::filesystem::create_symlink(dir_ / "real.json", identityPath());
  // Removing the sequence means the only refusal left is the identity being a link.
  std::filesystem::remove(path());
  EXPECT_EQ(openDevicePairingState(fs_, random_, identityPath(), path()).error().text(),
            unavailable);
}

TEST_F(PairingStateTest, FailedIdentityRewriteLeavesTheSequenceUnlocked) {
  makeIdentity();
  for (const std::string op : {"rename", "syncfs"}) {
    SCOPED_TRACE(op);
    std::filesystem::remove(path());
    testsupport::FaultFileSystem faulty(fs_);
    // The first rename/syncfs past the sequence's creation belongs to the identity.
    faulty.FailNth(op, op == "rename" ? 1 : 2);
    EXPECT_EQ(openDevicePairingState(faulty, random_, identityPath(), path()).error().text(),
              "pairing state unavailable; explicit recovery required");
    // Taking the lock directly succeeds only if the failed opening closed the sequence it had
    // opened.
    auto lock = lockPairingSequence(fs_, path() + ".lock");
    ASSERT_TRUE(lock.has_value()) << "lock released";
    // Releasing this test lock must report no error.
    EXPECT_FALSE((*lock)());
  }
}

}  // namespace
}  // namespace inkrelay::pairing
