/*
 * Tests the force-wifi lease against a real temporary directory: the marker codec's exact text and
 * strict reading, each operation's refusals, the order of its durable steps, and whole sessions
 * with a failure injected at each durable step. LeaseTest gives every test a configuration path
 * and a marker path under a TempDir, plus a file system whose flushes do nothing. Persistence
 * seams and forwarding file systems wrapped around it count, fail or race single calls.
 * LeaseSessionTest drives the order a caller uses (Prepare, switch on, MarkActive, BeginFinish,
 * switch back, Finalize) and checks that every failed step can be repeated and the owner's bytes
 * come back.
 */
#include "forcewifi/forcewifi_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "forcewifi/lease_test_support.h"
#include "testsupport/fault_filesystem.h"
#include "platform/files.h"
#include "testsupport/fakes.h"

namespace inkrelay::forcewifi {
namespace {

using base::Error;
using testing::DeviceSwitchForceWifi;
using testing::Exists;
using testing::OwnerConfigs;
using testing::ReadFileIfAny;
using testing::TempDir;
using testing::WriteFile;

// Builds the exact text EncodeForceWifiLeaseMarker is expected to write: two-space indentation,
// members in declaration order, a final line feed. original is pasted in unescaped, so it must be
// a plain word; version defaults to 1, the only version the decoder accepts in the cases below.
std::string markerText(std::string_view phase, std::string_view original, bool section, bool added,
                       int version = 1) {
  return "{\n  \"version\": " + std::to_string(version) + ",\n  \"phase\": \"" +
         std::string(phase) + "\",\n  \"original\": \"" + std::string(original) +
         "\",\n  \"originalDeveloperSectionPresent\": " + (section ? "true" : "false") +
         ",\n  \"projectAddedForceWifiKey\": " + (added ? "true" : "false") + "\n}\n";
}

template <typename T>
Error errorOf(const base::Result<T>& r) {
  // An empty Error means success, so every Op and step helper can be checked with EXPECT_FALSE
  // whatever the operation returns.
  return r ? Error() : r.error();
}

// The real file system without the flushes: the tests count and fail those
// calls but need no actual durability, and syncfs would stall the whole machine.
class UnflushedFileSystem : public platform::ForwardingFileSystem {
 public:
  UnflushedFileSystem() : ForwardingFileSystem(real_) {}
  // Both flushes succeed without flushing; every other call reaches the real file system through
  // ForwardingFileSystem.
  Error Fsync(int) override { return {}; }
  Error Syncfs(int) override { return {}; }

 private:
  platform::LinuxFileSystem real_;
};

class LeaseTest : public ::testing::Test {
 protected:
  // Only the configuration's directory is made; inkrelay/run is left for Prepare to create, and
  // PrepareRecordsTheOwnersValueDurably checks the mode it gets.
  void SetUp() override { std::filesystem::create_directories(dir_ / "kobo"); }

  // The lease keeps no marker in memory (its fields are references, paths and persistence), so
  // tests can mix a faulted lease and a clean one over the same files.
  ForceWifiLease lease(std::optional<ForceWifiPersistence> persistence = std::nullopt) {
    return ForceWifiLease(fs_, random_, config_, marker_, std::move(persistence));
  }
  // For tests that wrap fs_ in a journaling, faulting or racing file system; persistence falls
  // back to the lease's defaults.
  ForceWifiLease lease(platform::FileSystem& fs) {
    return ForceWifiLease(fs, random_, config_, marker_);
  }

  // Declared first because members initialise in declaration order and config_ and marker_ are
  // built from dir_.
  TempDir dir_;
  std::string config_ = dir_ / "kobo/Kobo eReader.conf";
  std::string marker_ = dir_ / "inkrelay/run/forcewifi-lease.json";
  UnflushedFileSystem fs_;
  testsupport::FakeRandom random_;
};

// The encoded text must match the hand-built text byte for byte, and decoding it must give back a
// marker equal under the defaulted operator==.
TEST(ForceWifiLeaseMarkerTest, EncodesAllFiveMembersInOrder) {
  ForceWifiLeaseMarker m{1, "ACTIVE", "absent", false, true};
  std::string text = EncodeForceWifiLeaseMarker(m);
  EXPECT_EQ(text, markerText("ACTIVE", "absent", false, true));
  auto back = DecodeForceWifiLeaseMarker(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
}

TEST(ForceWifiLeaseMarkerTest, StrictReadingAndInvariants) {
  struct Case {
    std::string text;
    // An empty expected text covers failures reported by the JSON reader, whose wording is not
    // pinned; such cases must still carry the prefix and must not be mistaken for the
    // trailing-JSON message.
    std::string error;  // exact text after "force wifi lease marker is invalid: "; empty when any
                        // decoder text will do
  };
  const std::string valid = markerText("PREPARED", "false", true, false);
  // The first case drops the closing brace and line feed (size - 2) to splice in an unknown
  // member. Trailing "{}" or a string after a complete object count as trailing JSON, while a bare
  // "x" fails in the reader itself. The last block checks the invariants: original true needs the
  // section, RESTORING false cannot claim an added key, ACTIVE absent must claim it.
  const Case cases[] = {
      {valid.substr(0, valid.size() - 2) + ",\n  \"extra\": 1\n}\n", ""},
      {markerText("PREPARED", "false", true, false, 2), "unsupported version 2"},
      {markerText("PREPARED", "false", true, false, 0), "unsupported version 0"},
      {valid + "{}", "marker contains trailing JSON"},
      {valid + "\"x\" garbage", "marker contains trailing JSON"},
      {valid + "x", ""},
      {"{\"version\": 1, \"version\": 1, \"phase\": \"PREPARED\", \"original\": \"absent\"}", ""},
      {"{\"version\": \"1\", \"phase\": \"PREPARED\", \"original\": \"absent\"}", ""},
      {"{\"version\": 1.0, \"phase\": \"PREPARED\", \"original\": \"absent\"}", ""},
      {"[1]", ""},
      {"", ""},
      {"{\"version\": 1, \"phase\": \"PREPARED\"", ""},
      {markerText("DONE", "false", true, false), "unsupported phase \"DONE\""},
      {markerText("prepared", "false", true, false), "unsupported phase \"prepared\""},
      {markerText("PREPARED", "true", false, false),
       "value true requires an original DeveloperSettings section"},
      {markerText("RESTORING", "false", true, true), "an existing key cannot be project-added"},
      {markerText("ACTIVE", "absent", false, false), "ACTIVE absent lease must own the added key"},
      {markerText("PREPARED", "maybe", true, false), "unsupported original value \"maybe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = DecodeForceWifiLeaseMarker(c.text);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Is(kMarkerInvalid)) << m.error();
    const std::string prefix = "force wifi lease marker is invalid: ";
    if (c.error.empty()) {
      EXPECT_TRUE(m.error().text().starts_with(prefix)) << m.error();
      EXPECT_NE(m.error().text(), prefix + "marker contains trailing JSON");
    } else {
      EXPECT_EQ(m.error().text(), prefix + c.error);
    }
  }
  // Members left out take their zero values; white space after the object is fine.
  auto minimal = DecodeForceWifiLeaseMarker(
      "{\"version\":1,\"phase\":\"RESTORING\",\"original\":\"absent\"} \r\n\t");
  ASSERT_TRUE(minimal) << minimal.error();
  // Both omitted booleans become false, which RESTORING absent accepts, because only an ACTIVE
  // absent marker must own the added key.
  EXPECT_EQ(*minimal, (ForceWifiLeaseMarker{1, "RESTORING", "absent", false, false}));
}

// The limit is 65536 bytes. Padding valid text with spaces to exactly that size still decodes,
// since trailing white space is allowed, while one byte more is refused as too large. A directory
// in the marker's place gives a read error, not not-found or invalid.
TEST_F(LeaseTest, ReadMarkerLimitsTheSize) {
  auto l = lease();
  // Before the run directory exists, a missing marker is kMarkerNotFound rather than an I/O error.
  EXPECT_EQ(errorOf(l.ReadMarker()).text(), "force wifi lease marker not found");

  std::filesystem::create_directories(dir_ / "inkrelay/run");
  std::string text = markerText("ACTIVE", "true", true, false);
  WriteFile(marker_, text + std::string(65536 - text.size(), ' '));
  auto atLimit = l.ReadMarker();
  ASSERT_TRUE(atLimit) << atLimit.error();
  EXPECT_EQ(atLimit->Phase, "ACTIVE");

  WriteFile(marker_, text + std::string(65537 - text.size(), ' '));
  Error tooLarge = errorOf(l.ReadMarker());
  EXPECT_TRUE(tooLarge.Is(kMarkerInvalid));
  EXPECT_EQ(tooLarge.text(), "force wifi lease marker is invalid: marker is unexpectedly large");

  std::filesystem::remove(marker_);
  std::filesystem::create_directory(marker_);
  EXPECT_TRUE(errorOf(l.ReadMarker()).text().starts_with("read force wifi lease marker: "))
      << errorOf(l.ReadMarker());
}

TEST_F(LeaseTest, PrepareRecordsTheOwnersValueDurably) {
  // For each owner configuration, Prepare records a PREPARED marker whose section flag mirrors
  // whether the file has a [DeveloperSettings] header, never claims an added key, and leaves the
  // configuration bytes alone.
  for (const auto& owner : OwnerConfigs()) {
    SCOPED_TRACE(owner.name);
    std::filesystem::remove_all(dir_ / "inkrelay");
    WriteFile(config_, owner.bytes);
    auto l = lease();
    auto m = l.Prepare();
    ASSERT_TRUE(m) << m.error();
    bool section = owner.bytes.find("[DeveloperSettings]") != std::string::npos;
    EXPECT_EQ(*m, (ForceWifiLeaseMarker{1, "PREPARED", owner.original, section, false}));
    EXPECT_EQ(ReadFileIfAny(marker_), markerText("PREPARED", owner.original, section, false));
    EXPECT_EQ(ReadFileIfAny(config_), owner.bytes);
    struct stat st;
    // The marker is private to the owner (0600). The run directory Prepare creates gets 0755 less
    // the process umask; umask(umask(0)) reads the mask by setting it and putting it back, e.g.
    // mask 022 gives 0755 and mask 077 gives 0700.
    ASSERT_EQ(::stat(marker_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ / "inkrelay/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(::umask(::umask(0))));

    // Repeating it keeps the recorded value even though the setting has moved on.
    WriteFile(config_, DeviceSwitchForceWifi(owner.bytes, true));
    auto again = l.Prepare();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *m);
    EXPECT_EQ(ReadFileIfAny(marker_), markerText("PREPARED", owner.original, section, false));
  }
}

// Every refusal names its reason and leaves both files exactly as they were.
TEST_F(LeaseTest, RefusalsChangeNothing) {
  using Op = std::function<Error(ForceWifiLease&)>;
  const Op prepare = [](ForceWifiLease& l) { return errorOf(l.Prepare()); };
  const Op markActive = [](ForceWifiLease& l) { return errorOf(l.MarkActive()); };
  const Op beginFinish = [](ForceWifiLease& l) { return errorOf(l.BeginFinish()); };
  const Op isTrue = [](ForceWifiLease& l) { return errorOf(l.OriginalIsTrue()); };
  const Op isFalse = [](ForceWifiLease& l) { return errorOf(l.OriginalIsFalse()); };
  const Op finalize = [](ForceWifiLease& l) { return l.Finalize(); };
  const std::string on = "[DeveloperSettings]\nForceWifiOn=true\n";
  const std::string off = "[DeveloperSettings]\nForceWifiOn=false\n";
  const std::string none = "[General]\n";
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::optional<std::string> config;
    Op op;
    const base::Sentinel* sentinel;
    std::string error;
  };
  const std::string invalidPrefix = "force wifi lease marker is invalid: ";
  const std::string mismatchPrefix = "force wifi configuration does not match the required value: ";
  // A null sentinel checks only the text, and an empty text stands for the missing-file read error
  // built in the loop. The ACTIVE absent case shows MarkActive rereads the file even when already
  // active. An absent owner only needs a logical false, so a file still saying true is the one
  // refusal there.
  const Case cases[] = {
      {"mark-active without marker", std::nullopt, on, markActive, &kMarkerNotFound,
       "force wifi lease marker not found"},
      {"begin-finish without marker", std::nullopt, on, beginFinish, &kMarkerNotFound,
       "force wifi lease marker not found"},
      {"predicate without marker", std::nullopt, on, isFalse, &kMarkerNotFound,
       "force wifi lease marker not found"},
      {"finalize without marker", std::nullopt, on, finalize, &kMarkerNotFound,
       "force wifi lease marker not found"},
      {"prepare while restoring", markerText("RESTORING", "absent", false, true), on, prepare,
       &kAlreadyRestoring, "force wifi lease is already restoring"},
      {"mark-active while restoring", markerText("RESTORING", "absent", false, true), on,
       markActive, &kAlreadyRestoring, "force wifi lease is already restoring"},
      {"mark-active while the file says false", markerText("PREPARED", "false", true, false), off,
       markActive, &kConfigurationMismatch,
       mismatchPrefix + "activation requires true, found false"},
      {"mark-active while the key is absent", markerText("ACTIVE", "absent", false, true), none,
       markActive, &kConfigurationMismatch,
       mismatchPrefix + "activation requires true, found absent"},
      {"predicate before begin-finish", markerText("ACTIVE", "true", true, false), on, isTrue,
       &kMarkerInvalid, invalidPrefix + "restore predicate requires RESTORING, found ACTIVE"},
      {"finalize before begin-finish", markerText("PREPARED", "true", true, false), on, finalize,
       &kMarkerInvalid, invalidPrefix + "finalize requires RESTORING, found PREPARED"},
      {"finalize, owner true, file false", markerText("RESTORING", "true", true, false), off,
       finalize, &kConfigurationMismatch, mismatchPrefix + "restore requires true, found false"},
      {"finalize, owner false, file true", markerText("RESTORING", "false", true, false), on,
       finalize, &kConfigurationMismatch, mismatchPrefix + "restore requires false, found true"},
      {"finalize, owner false, key gone", markerText("RESTORING", "false", true, false), none,
       finalize, &kConfigurationMismatch, mismatchPrefix + "restore requires false, found absent"},
      {"finalize, owner absent, file still true", markerText("RESTORING", "absent", false, true),
       on, finalize, &kConfigurationMismatch,
       mismatchPrefix + "restore requires logical false, found true"},
      {"invalid marker stops every operation", markerText("PREPARED", "absent", false, false, 2),
       on, prepare, &kMarkerInvalid, invalidPrefix + "unsupported version 2"},
      {"prepare with unreadable configuration", std::nullopt, std::nullopt, prepare, nullptr, ""},
      {"prepare with unparsable configuration", std::nullopt,
       "[DeveloperSettings]\nForceWifiOn=yes\n", prepare, nullptr,
       "Kobo configuration has invalid ForceWifiOn value \"yes\""},
      {"finalize with unparsable configuration", markerText("RESTORING", "true", true, false),
       "[DeveloperSettings]\n[DeveloperSettings]\n", finalize, nullptr,
       "Kobo configuration contains duplicate [DeveloperSettings] sections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are reset so each case starts from exactly its own inputs, whatever the previous
    // case left.
    std::filesystem::remove_all(dir_ / "inkrelay");
    std::filesystem::remove(config_);
    if (c.marker) {
      std::filesystem::create_directories(dir_ / "inkrelay/run");
      WriteFile(marker_, *c.marker);
    }
    if (c.config) WriteFile(config_, *c.config);
    auto l = lease();
    Error err = c.op(l);
    ASSERT_TRUE(err);
    if (c.sentinel) {
      EXPECT_TRUE(err.Is(*c.sentinel)) << err;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(err.text(), c.error);
    } else {
      // Only the unreadable-configuration case gets here; the text names the configuration path
      // and the missing-file message.
      EXPECT_EQ(err.text(),
                "read Kobo configuration: open " + config_ + ": no such file or directory");
    }
    // Comparing optionals also proves that a refusal never creates a marker where there was none.
    EXPECT_EQ(ReadFileIfAny(marker_), c.marker);
    EXPECT_EQ(ReadFileIfAny(config_), c.config);
  }
}

TEST_F(LeaseTest, EmptyPathsAreRefused) {
  // A path of only white space counts as empty, and Finalize checks the marker path before
  // touching any file.
  EXPECT_EQ(errorOf(ForceWifiLease(fs_, random_, " \t", marker_).Prepare()).text(),
            "force wifi configuration path is empty");
  EXPECT_EQ(ForceWifiLease(fs_, random_, config_, "").Finalize().text(),
            "force wifi lease marker path is empty");
}

// MarkActive is refused while the file still says false and succeeds once it says true; repeating
// it returns the same ACTIVE marker with the original false kept.
TEST_F(LeaseTest, MarkActiveSucceedsOnceTheSettingIsOn) {
  const std::string owner = "[DeveloperSettings]\nForceWifiOn=false\n";
  WriteFile(config_, owner);
  auto l = lease();
  ASSERT_TRUE(l.Prepare());
  EXPECT_TRUE(errorOf(l.MarkActive()).Is(kConfigurationMismatch));
  WriteFile(config_, DeviceSwitchForceWifi(owner, true));
  auto m = l.MarkActive();
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, (ForceWifiLeaseMarker{1, "ACTIVE", "false", true, false}));
  auto again = l.MarkActive();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *m);
}

TEST_F(LeaseTest, BeginFinishClaimsTheKeyAndRepeatsUnchanged) {
  WriteFile(config_, "[General]\n");
  auto l = lease();
  ASSERT_TRUE(l.Prepare());
  // A lease that never became active still finishes, owning whatever key the switch added.
  auto first = l.BeginFinish();
  ASSERT_TRUE(first) << first.error();
  // The owner had neither key nor section, so BeginFinish sets ProjectAddedForceWifiKey, which
  // leaves Finalize to remove the lines the lease added.
  EXPECT_EQ(*first, (ForceWifiLeaseMarker{1, "RESTORING", "absent", false, true}));
  const auto bytes = ReadFileIfAny(marker_);
  auto second = l.BeginFinish();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  // The repeat writes identical bytes; the journal test shows it still stores the marker by a
  // rename.
  EXPECT_EQ(ReadFileIfAny(marker_), bytes);
  // With an absent original, exactly one predicate holds: the setting goes back to false before
  // Finalize.
  EXPECT_EQ(l.OriginalIsTrue(), false);
  EXPECT_EQ(l.OriginalIsFalse(), true);
}

// The removal of the marker is only known to be durable after its directory is
// flushed; until then the marker comes back so Finalize can be repeated.
TEST_F(LeaseTest, FinalizeRecreatesTheMarkerWhenRemovalIsNotDurable) {
  WriteFile(config_, "[DeveloperSettings]\nForceWifiOn=false\n");
  std::filesystem::create_directories(dir_ / "inkrelay/run");
  const std::string restoring = markerText("RESTORING", "false", true, false);
  WriteFile(marker_, restoring);
  const std::string dirOfMarker = dir_ / "inkrelay/run";
  bool markerPersistFails = false;
  // Only the directory flush of the marker's own directory fails, so the marker removal is the one
  // step left unconfirmed.
  ForceWifiPersistence persistence{
      [&](const std::string& path) {
        if (markerPersistFails && path == marker_) return Error::Text("disk gone");
        return platform::persistForceWifiPathAndDirectory(fs_, path);
      },
      [&](const std::string& dir) {
        return dir == dirOfMarker ? Error::Text("fsync refused")
                                  : platform::persistForceWifiDirectory(fs_, dir);
      },
  };
  auto l = lease(persistence);
  Error err = l.Finalize();
  EXPECT_TRUE(err.Is(kPersistenceBarrier));
  EXPECT_EQ(err.text(),
            "persist force wifi lease marker removal: force wifi persistence barrier failed: fsync "
            "refused");
  // The marker comes back with the same RESTORING bytes, so Finalize can be run again.
  EXPECT_EQ(ReadFileIfAny(marker_), restoring);

  // Now recreating the marker fails at its flush as well: both errors are joined by a line feed,
  // the removal failure first. The file still holds the restoring bytes, and a fresh lease with
  // the default persistence then finishes and removes it.
  markerPersistFails = true;
  err = l.Finalize();
  EXPECT_EQ(err.text(),
            "persist force wifi lease marker removal: force wifi persistence barrier failed: fsync "
            "refused\n"
            "recreate force wifi lease marker after removal persistence failure: persist force "
            "wifi lease marker: "
            "force wifi persistence barrier failed: disk gone");

  EXPECT_EQ(ReadFileIfAny(marker_), restoring);
  EXPECT_FALSE(lease().Finalize());
  EXPECT_FALSE(Exists(marker_));
}

// Records the renames, removals and flushes each operation makes, in order.
class JournalingFileSystem : public platform::ForwardingFileSystem {
 public:
  JournalingFileSystem(platform::FileSystem& inner, std::vector<std::string>& journal)
      : ForwardingFileSystem(inner), journal_(journal) {}
  Error Rename(const std::string& from, const std::string& to) override {
    // Only the file name is recorded, so expected journals do not depend on the temporary
    // directory.
    journal_.push_back("rename to " + std::filesystem::path(to).filename().string());
    return inner_.Rename(from, to);
  }
  Error Unlink(const std::string& path) override {
    journal_.push_back("remove " + std::filesystem::path(path).filename().string());
    return inner_.Unlink(path);
  }

 private:
  std::vector<std::string>& journal_;
};

// Crash safety rests on the order: a marker is flushed before its step reports
// success, and the owner's file is flushed before the marker protecting it goes.
TEST_F(LeaseTest, DurableStepsComeInASafeOrder) {
  std::vector<std::string> journal;
  JournalingFileSystem journaling(fs_, journal);
  ForceWifiPersistence persistence{
      [&](const std::string& path) {
        journal.push_back("flush " + std::filesystem::path(path).filename().string() +
                          " and its directory");
        return Error();
      },
      [&](const std::string& dir) {
        journal.push_back("flush directory " + std::filesystem::path(dir).filename().string());
        return Error();
      },
  };
  // Renames and removals reach the journal through the file system, while flushes are recorded by
  // the seam and never reach the file system.
  ForceWifiLease l(journaling, random_, config_, marker_, persistence);
  // Finalize must give back exactly these bytes, CRLF endings included, which is why its journal
  // shows the configuration being replaced by a rename.
  const std::string owner = "[General]\r\nlang=zh\r\n";
  WriteFile(config_, owner);
  using Journal = std::vector<std::string>;
  // Storing a marker means renaming it into place and then flushing the file and its directory; an
  // unchanged PREPARED or ACTIVE marker is only flushed again.
  const Journal storeMarker = {"rename to forcewifi-lease.json",
                               "flush forcewifi-lease.json and its directory"};
  const Journal reflushMarker = {"flush forcewifi-lease.json and its directory"};
  auto step = [&](const char* name, const std::function<Error()>& op, const Journal& want) {
    SCOPED_TRACE(name);
    journal.clear();
    Error err = op();
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(journal, want);
  };
  step(
      "prepare", [&] { return errorOf(l.Prepare()); }, storeMarker);
  step(
      "prepare again", [&] { return errorOf(l.Prepare()); }, reflushMarker);
  WriteFile(config_, DeviceSwitchForceWifi(owner, true));
  step(
      "mark active", [&] { return errorOf(l.MarkActive()); }, storeMarker);
  step(
      "mark active again", [&] { return errorOf(l.MarkActive()); }, reflushMarker);
  step(
      "begin finish", [&] { return errorOf(l.BeginFinish()); }, storeMarker);
  // Unlike Prepare and MarkActive, a repeated BeginFinish stores the marker again even though its
  // bytes do not change.
  step(
      "begin finish again", [&] { return errorOf(l.BeginFinish()); }, storeMarker);
  WriteFile(config_, DeviceSwitchForceWifi(*ReadFileIfAny(config_), false));
  // The configuration is replaced and flushed before the marker goes, and the removal is confirmed
  // by flushing the run directory.
  step("finalize", [&] { return l.Finalize(); },
       {"rename to Kobo eReader.conf", "flush Kobo eReader.conf and its directory",
        "remove forcewifi-lease.json", "flush directory run"});
  EXPECT_EQ(ReadFileIfAny(config_), owner);
}

// The whole course of a session, as the menu runs it, with a failure injected at
// one step of one operation.
enum class Step { Prepare, SwitchOn, MarkActive, BeginFinish, SwitchBack, Finalize };
constexpr Step kSession[] = {Step::Prepare,     Step::SwitchOn,   Step::MarkActive,
                             Step::BeginFinish, Step::SwitchBack, Step::Finalize};
// Only these steps touch the lease's files; the switch steps stand for the device writing the
// configuration.
constexpr Step kLeaseSteps[] = {Step::Prepare, Step::MarkActive, Step::BeginFinish, Step::Finalize};

const char* stepName(Step s) {
  switch (s) {
    case Step::Prepare:
      return "Prepare";
    case Step::SwitchOn:
      return "switch on";
    case Step::MarkActive:
      return "MarkActive";
    case Step::BeginFinish:
      return "BeginFinish";
    case Step::SwitchBack:
      return "switch back";
    case Step::Finalize:
      return "Finalize";
  }
  // Not reached for the listed enumerators; it keeps every path returning a value.
  return "";
}

// Switch steps return success here because runSession performs them itself before calling this.
Error runLeaseStep(ForceWifiLease& l, Step s) {
  switch (s) {
    case Step::Prepare:
      return errorOf(l.Prepare());
    case Step::MarkActive:
      return errorOf(l.MarkActive());
    case Step::BeginFinish:
      return errorOf(l.BeginFinish());
    case Step::Finalize:
      return l.Finalize();
    default:
      return {};
  }
}

// FileSystemCrash faults the file system under the lease; PersistenceSeam fails the n-th call
// counted over both seam functions together.
enum class Injection { FileSystemCrash, PersistenceSeam };

class LeaseSessionTest : public LeaseTest {
 protected:
  // Runs a session for the owner; the n-th durable step of `faulted` fails. Returns
  // whether the injected failure happened (false once n is past the last step).
  bool runSession(const testing::OwnerConfig& owner, Step faulted, Injection injection, int n) {
    // Start from nothing: a crash may have left temporary files behind.
    std::filesystem::remove_all(dir_ / "inkrelay");
    std::filesystem::remove_all(dir_ / "kobo");
    std::filesystem::create_directories(dir_ / "kobo");
    WriteFile(config_, owner.bytes);
    // clean uses the unfaulted file system and the default persistence; every step but the faulted
    // one, and every retry, runs through it.
    auto clean = lease();
    bool failed = false;
    for (Step s : kSession) {
      SCOPED_TRACE(stepName(s));
      if (s == Step::SwitchOn) {
        WriteFile(config_, DeviceSwitchForceWifi(*ReadFileIfAny(config_), true));
        continue;
      }
      if (s == Step::SwitchBack) {
        // The restoring marker decides the switch back: exactly one predicate must hold, and the
        // file returns to true only when the owner had true; false and absent both go to false.
        auto isTrue = clean.OriginalIsTrue();
        auto isFalse = clean.OriginalIsFalse();
        EXPECT_TRUE(isTrue && isFalse && *isTrue != *isFalse);
        WriteFile(config_, DeviceSwitchForceWifi(*ReadFileIfAny(config_), isTrue.value_or(false)));
        continue;
      }
      if (s != faulted) {
        Error err = runLeaseStep(clean, s);
        EXPECT_FALSE(err) << err;
        continue;
      }
      // Only the faulted step runs on a separate lease. When n is past its last durable step it
      // succeeds, the session continues and failed stays false.
      Error err = runFaulted(s, injection, n);
      if (!err) continue;
      failed = true;
      expectOwnerValueKept(owner);
      // Repeating the step completes; a Finalize whose marker removal already
      // happened has nothing left to do.
      Error retry = runLeaseStep(clean, s);
      if (s == Step::Finalize && retry.Is(kMarkerNotFound)) continue;
      EXPECT_FALSE(retry) << "after " << err;
      expectOwnerValueKept(owner);
      // Steps other than Finalize are repeated a second time to show that a completed step is
      // itself repeatable.
      if (s != Step::Finalize) {
        EXPECT_FALSE(runLeaseStep(clean, s)) << "second repeat";
      }
    }
    // Whatever was injected, the session ends with the owner's exact bytes and no marker.
    EXPECT_EQ(ReadFileIfAny(config_), owner.bytes);
    EXPECT_FALSE(Exists(marker_));
    return failed;
  }

  Error runFaulted(Step s, Injection injection, int n) {
    if (injection == Injection::FileSystemCrash) {
      testsupport::FaultFileSystem faulty(fs_);
      // n - 1 steps are let through so the n-th is the first to fail, matching runSession's
      // numbering from 1.
      faulty.CrashAfter(n - 1);
      auto l = lease(faulty);
      return runLeaseStep(l, s);
    }
    int calls = 0;
    // calls counts both seam functions, so n numbers every flush of the operation in order; in the
    // journal test's Finalize, n = 1 would hit the configuration flush and n = 2 the run-directory
    // flush.
    auto nth = [&](std::function<Error()> real) {
      return ++calls == n ? Error::Text("injected flush failure") : real();
    };
    ForceWifiPersistence persistence{
        [&](const std::string& p) {
          return nth([&] { return platform::persistForceWifiPathAndDirectory(fs_, p); });
        },
        [&](const std::string& d) {
          return nth([&] { return platform::persistForceWifiDirectory(fs_, d); });
        },
    };
    auto l = lease(persistence);
    Error err = runLeaseStep(l, s);
    // The barrier sentinel is required only when the n-th call was reached; an error with calls <
    // n did not come from the injection.
    if (err && calls >= n) {
      EXPECT_TRUE(err.Is(kPersistenceBarrier)) << err;
    }
    return err;
  }

  // Whatever failed, a marker that exists still holds the owner's value.
  void expectOwnerValueKept(const testing::OwnerConfig& owner) {
    // A fresh lease reads what is on disk, not what the faulted lease returned.
    auto m = lease().ReadMarker();
    if (!m) {
      EXPECT_TRUE(m.error().Is(kMarkerNotFound)) << m.error();
      return;
    }
    EXPECT_EQ(m->Original, owner.original);
  }
};

TEST_F(LeaseSessionTest, EverySessionEndsWithTheOwnersBytes) {
  for (const auto& owner : OwnerConfigs()) {
    SCOPED_TRACE(owner.name);
    // Switch steps are handled before the fault check, so naming SwitchOn injects nothing: every
    // session must run clean and report no failure.
    EXPECT_FALSE(runSession(owner, Step::SwitchOn, Injection::PersistenceSeam, 1));
  }
}

TEST_F(LeaseSessionTest, FailureAtEachDurableStepCanBeRepeated) {
  for (const auto& owner : OwnerConfigs()) {
    for (Step s : kLeaseSteps) {
      for (Injection injection : {Injection::FileSystemCrash, Injection::PersistenceSeam}) {
        int n = 1;
        // n grows until a session reports no injected failure, meaning n is past the operation's
        // last durable step. The cap of 100 bounds the loop, and returning at the first failure
        // keeps the output short.
        for (; n < 100; ++n) {
          SCOPED_TRACE(
              std::string(owner.name) + ", " + stepName(s) + ", " +
              (injection == Injection::FileSystemCrash ? "file-system crash" : "persistence") +
              " after step " + std::to_string(n));
          if (!runSession(owner, s, injection, n)) break;
          if (HasFailure()) return;
        }
        // n stays 1 only if the first run never failed, meaning no durable step of the operation
        // was reached by the injection.
        EXPECT_GT(n, 1) << "no durable step was exercised";
      }
    }
  }
}

// Another writer changes the file between Finalize's reading and its rewrite.
class RacingFileSystem : public platform::ForwardingFileSystem {
 public:
  RacingFileSystem(platform::FileSystem& inner, std::string path, std::function<void()> writer)
      : ForwardingFileSystem(inner), path_(std::move(path)), writer_(std::move(writer)) {}
  base::Result<int> Open(const std::string& p, int flags, mode_t mode) override {
    // Only read-only opens of the configuration count; the writer runs on the second one, taken to
    // fall between Finalize's reading and its rewrite, so the byte comparison sees different
    // contents.
    if (p == path_ && (flags & O_ACCMODE) == O_RDONLY && ++reads_ == 2) writer_();
    return inner_.Open(p, flags, mode);
  }

 private:
  std::string path_;
  std::function<void()> writer_;
  int reads_ = 0;
};

TEST_F(LeaseSessionTest, RewriteRacingAnotherWriterIsRefusedAndRepeatable) {
  for (const auto& owner : OwnerConfigs()) {
    if (std::string_view(owner.original) != "absent") continue;  // only these need a rewrite
    SCOPED_TRACE(owner.name);
    std::filesystem::remove_all(dir_ / "inkrelay");
    WriteFile(config_, owner.bytes);
    auto l = lease();
    ASSERT_FALSE(errorOf(l.Prepare()));
    WriteFile(config_, DeviceSwitchForceWifi(owner.bytes, true));
    ASSERT_FALSE(errorOf(l.MarkActive()));
    ASSERT_FALSE(errorOf(l.BeginFinish()));
    WriteFile(config_, DeviceSwitchForceWifi(*ReadFileIfAny(config_), false));

    // The added line uses the owner's line ending, so a CRLF owner ends up with "# synced\r\n" and
    // the final bytes are exactly the owner's plus that line.
    const std::string eol = owner.bytes.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string raced;
    RacingFileSystem racing(fs_, config_, [&] {
      raced = *ReadFileIfAny(config_) + "# synced" + eol;
      WriteFile(config_, raced);
    });
    // A separate lease over the racing file system must refuse with kConfigurationChanged, keep
    // the other writer's bytes and leave the marker in place.
    Error err = ForceWifiLease(racing, random_, config_, marker_).Finalize();
    EXPECT_TRUE(err.Is(kConfigurationChanged)) << err;
    EXPECT_EQ(err.text(), "force wifi configuration changed while restoring");
    EXPECT_EQ(ReadFileIfAny(config_), raced);
    ASSERT_TRUE(l.ReadMarker());

    // The original lease then finishes: the lines the lease added are removed while the other
    // writer's line stays, leaving the owner's bytes plus that line.
    ASSERT_FALSE(l.Finalize());
    EXPECT_EQ(ReadFileIfAny(config_), owner.bytes + "# synced" + eol);
    EXPECT_FALSE(Exists(marker_));
  }
}

}  // namespace
}  // namespace inkrelay::forcewifi
