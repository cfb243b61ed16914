/*
 * Tests loadOrCreateDeviceIdentity, the identity file's decoding and encoding, and
 * CheckPairingIdentityBeforeStart against the real Linux file system in a temporary directory. The
 * fixture joins that file system to a fake random source and a fake clock, so the id, secret and
 * creation time of a new identity are known in advance. Failing and fault-injecting fakes break
 * the random source, mkdir or rename. After each failure the test lists the directory's entries to
 * show that no identity or temporary file was left behind. The start-up check is driven by a table
 * of setups that create files, or links that point nowhere.
 */
#include "pairing/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/fault_filesystem.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fakes.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::pairing {
namespace {

using std::chrono::system_clock;

// What FakeRandom's first 18 and following 32 bytes encode to.
constexpr std::string_view kNewID = "AAECAwQFBgcICQoLDA0ODxAR";
// 43 characters, the length the header gives a new secret, just as kNewID has the 24 characters of
// a new id.
constexpr std::string_view kNewSecret = "EhKXVGMOVKikUdndJe6kKPNaZLAbLangUorgFB9sHKK";
// The 123456780 ns fraction shows how sub-second time is written: the trailing zero is dropped,
// giving ".12345678" in the expected file text.
const system_clock::time_point kCreated = system_clock::time_point(
    std::chrono::seconds(1767225600) + std::chrono::nanoseconds(123456780));

// 20 characters, inside the 16 to 128 that ValidDeviceID accepts; the secret below is 40
// characters, and a 31-character prefix of it is refused in the error table.
constexpr std::string_view kStoredID = "device_id-0123456789";
constexpr std::string_view kStoredSecret = "secret_0123456789-abcdefghijklmnopqrstuv";

using testsupport::TempDir;

using testsupport::ReadFileIfAny;
using testsupport::WriteFile;

// A stored identity file with the given members between the braces.
std::string storedText(std::string_view members) { return "{" + std::string(members) + "}\n"; }

// The four members every valid stored identity needs, without "pairingInitialized", so that cases
// can append a member or repeat one.
std::string validMembers() {
  return R"("version": 1, "id": ")" + std::string(kStoredID) + R"(", "secret": ")" +
         std::string(kStoredSecret) + R"(", "createdAt": "2026-03-04T05:06:07Z")";
}

// Each test gets a fresh temporary directory, a random source whose output is known, and a clock
// fixed at kCreated.
class IdentityTest : public ::testing::Test {
 protected:
  // An empty legacyPath means there is no legacy id at all, not an empty one.
  base::Result<deviceIdentity> load(const std::string& identityPath,
                                    const std::string& legacyPath = "") {
    return loadOrCreateDeviceIdentity(fs_, random_, clock_, identityPath, legacyPath);
  }

  TempDir dir_;
  platform::LinuxFileSystem fs_;
  testsupport::FakeRandom random_;
  testsupport::FakeClock clock_{kCreated};
};

// The second load, made with the clock an hour later, must return the stored identity and leave
// the file's bytes unchanged: createdAt is read back from the file, not taken from the clock
// again.
TEST_F(IdentityTest, FirstRunWritesPrivateFileThatLaterRunsKeep) {
  const std::string path = dir_ / "state/private/device-identity.json";
  auto created = load(path, dir_ / "device-id");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(*created, (deviceIdentity{.Version = 1,
                                      .ID = std::string(kNewID),
                                      .Secret = std::string(kNewSecret),
                                      .CreatedAt = kCreated,
                                      .PairingInitialized = false}));

  // No "pairingInitialized" member, because the flag is false.
  const std::string expected = R"({
  "version": 1,
  "id": "AAECAwQFBgcICQoLDA0ODxAR",
  "secret": "EhKXVGMOVKikUdndJe6kKPNaZLAbLangUorgFB9sHKK",
  "createdAt": "2026-01-01T00:00:00.12345678Z"
}
)";
  EXPECT_EQ(ReadFileIfAny(path), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Masking with 07777 compares only the permission, setuid, setgid and sticky bits, not the file
  // type.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Both missing directories were created. The legacy path was never created, and the atomic write
  // left no temporary file beside the identity.
  EXPECT_EQ(dir_.Entries(), (std::vector<std::string>{"state", "state/private",
                                                      "state/private/device-identity.json"}));

  clock_.Advance(std::chrono::hours(1));
  auto reloaded = load(path, dir_ / "device-id");
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(*reloaded, *created);
  EXPECT_EQ(ReadFileIfAny(path), expected);
}

// Nothing is created or drawn: a random source that always fails would turn any attempt to make an
// id or secret into an error.
TEST_F(IdentityTest, StoredIdentityIsReadAsWrittenWithoutCreatingAnything) {
  const std::string path = dir_ / "device-identity.json";
  // An offset time, the flag and a member this version does not know.
  const std::string text =
      storedText(R"("version": 1, "id": ")" + std::string(kStoredID) + R"(", "secret": ")" +
                 std::string(kStoredSecret) +
                 R"(", "createdAt": "2026-03-04T05:06:07.5+02:00", "pairingInitialized": true,)"
                 R"( "note": "kept by a newer version")");
  WriteFile(path, text);
  testsupport::FailingRandom failing;
  auto got = loadOrCreateDeviceIdentity(fs_, failing, clock_, path, "");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ID, kStoredID);
  EXPECT_EQ(got->Secret, kStoredSecret);
  EXPECT_TRUE(got->PairingInitialized);
  EXPECT_EQ(ReadFileIfAny(path), text);

  // Re-encoding turns the +02:00 offset into UTC (05:06:07.5+02:00 becomes 03:06:07.5Z), drops the
  // unknown "note" member and writes the flag because it is true.
  EXPECT_EQ(EncodeDeviceIdentity(*got), R"({
  "version": 1,
  "id": "device_id-0123456789",
  "secret": "secret_0123456789-abcdefghijklmnopqrstuv",
  "createdAt": "2026-03-04T03:06:07.5Z",
  "pairingInitialized": true
}
)");
}

TEST_F(IdentityTest, LegacyIDIsKeptWithANewSecret) {
  const std::string legacy = dir_ / "device-id";
  // A space and tab before the id and a line feed after it are trimmed away before the id is
  // checked.
  WriteFile(legacy, " \tlegacy-device_0123\n");
  auto got = load(dir_ / "device-identity.json", legacy);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ID, "legacy-device_0123");
  // The secret takes the first random bytes: nothing was spent on an id.
  EXPECT_EQ(got->Secret, "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3");
  // The file on disk decodes to exactly the identity that was returned, so memory and storage
  // agree.
  auto stored = DecodeDeviceIdentity(ReadFileIfAny(dir_ / "device-identity.json").value_or(""));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, *got);
  // The legacy file is only read: its bytes, white space included, are unchanged.
  EXPECT_EQ(ReadFileIfAny(legacy), " \tlegacy-device_0123\n");
}

TEST_F(IdentityTest, InvalidLegacyIDCreatesNothing) {
  const std::string cases[] = {
      "legacydevice_01",  // 15 characters
      "legacy device_0123",
      std::string(129, 'a'),
      " \n",
      // Not an id file, however it ends: the read stops at 4096 bytes.
      "legacy-device_0123" + std::string(5000, ' '),
  };
  // Every case gets its own directory, so the entry check proves that only the legacy file exists
  // after each refusal.
  for (const std::string& content : cases) {
    SCOPED_TRACE(content.substr(0, 40));
    TempDir dir;
    WriteFile(dir / "device-id", content);
    auto got = load(dir / "device-identity.json", dir / "device-id");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "stored legacy device id is invalid");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"device-id"});
  }
}

// Each malformed file must fail with exactly the given text and be left as it was.
TEST_F(IdentityTest, StoredIdentityErrorsAreExact) {
  const std::string id = std::string(kStoredID);
  const std::string secret = std::string(kStoredSecret);
  const std::string created = R"("createdAt": "2026-03-04T05:06:07Z")";
  struct Case {
    std::string text;
    std::string error;
  };
  // In order: a version other than 1 is refused; a missing version reads as 0; a 15-character id
  // and an id with '.' are refused; a short or missing secret is refused; an explicit time and a
  // missing createdAt both fail the time check. Then come the JSON shapes: empty text, an array,
  // trailing data, a repeated member, wrongly typed members, a number past the signed 64-bit
  // range, and text that is not RFC 3339.
  const Case cases[] = {
      {storedText(R"("version": 2, "id": ")" + id + R"(", "secret": ")" + secret + "\", " +
                  created),
       "unsupported device identity version 2"},
      // The first failure wins.
      {storedText(R"("version": 2, "id": "short", "secret": "x")"),
       "unsupported device identity version 2"},
      {storedText(R"("id": ")" + id + R"(", "secret": ")" + secret + "\", " + created),
       "unsupported device identity version 0"},
      {storedText(R"("version": 1, "id": "fifteen-chars-1", "secret": ")" + secret + "\", " +
                  created),
       "stored device identity id is invalid"},
      {storedText(R"("version": 1, "id": "device.id.0123456789", "secret": ")" + secret + "\", " +
                  created),
       "stored device identity id is invalid"},
      {storedText(R"("version": 1, "id": ")" + id + R"(", "secret": ")" + secret.substr(0, 31) +
                  "\", " + created),
       "stored device identity secret is invalid"},
      {storedText(R"("version": 1, "id": ")" + id + "\", " + created),
       "stored device identity secret is invalid"},
      {storedText(R"("version": 1, "id": ")" + id + R"(", "secret": ")" + secret +
                  R"(", "createdAt": "0001-01-01T00:00:00Z")"),
       "stored device identity creation time is invalid"},
      {storedText(R"("version": 1, "id": ")" + id + R"(", "secret": ")" + secret + "\""),
       "stored device identity creation time is invalid"},
      {"", "decode stored device identity: invalid JSON"},
      {"[]", "decode stored device identity: JSON value is not an object"},
      {storedText(validMembers()) + "{}",
       "decode stored device identity: trailing data after JSON value"},
      {storedText(validMembers() + R"(, "secret": ")" + secret + "\""),
       "decode stored device identity: duplicate JSON member \"secret\""},
      {storedText(R"("version": "1")"),
       "decode stored device identity: member \"version\" is not an integer"},
      {storedText(R"("version": 1.0)"),
       "decode stored device identity: member \"version\" is not an integer"},
      {storedText(R"("version": 18446744073709551615)"),
       "decode stored device identity: member \"version\" is not an integer"},
      {storedText(R"("version": 1, "id": 7)"),
       "decode stored device identity: member \"id\" is not a string"},
      {storedText(validMembers() + R"(, "pairingInitialized": "yes")"),
       "decode stored device identity: member \"pairingInitialized\" is not a boolean"},
      {storedText(R"("version": 1, "id": ")" + id + R"(", "secret": ")" + secret +
                  R"(", "createdAt": "yesterday")"),
       "decode stored device identity: parsing time \"yesterday\": not RFC 3339"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    WriteFile(dir / "device-identity.json", c.text);
    auto got = load(dir / "device-identity.json");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
    // A failed load neither repairs nor replaces the stored file.
    EXPECT_EQ(ReadFileIfAny(dir / "device-identity.json"), c.text);
  }
}

TEST_F(IdentityTest, FileOverSizeLimitIsRefused) {
  const std::string path = dir_ / "device-identity.json";
  const std::string text = storedText(validMembers());
  // Padding after the JSON brings the file to exactly kMaxDeviceIdentityBytes, which still loads;
  // one more byte is refused before the text is decoded.
  WriteFile(path, text + std::string(kMaxDeviceIdentityBytes - text.size(), ' '));
  auto atLimit = load(path);
  ASSERT_TRUE(atLimit) << atLimit.error();
  EXPECT_EQ(atLimit->ID, kStoredID);

  WriteFile(path, text + std::string(kMaxDeviceIdentityBytes - text.size() + 1, ' '));
  auto over = load(path);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "stored device identity is unexpectedly large");
}

TEST_F(IdentityTest, FailuresAreReturnedAndLeaveNoIdentityFile) {
  {
    // The random source fails before any directory or file is made, and its error text comes back
    // unchanged.
    SCOPED_TRACE("random source");
    TempDir dir;
    testsupport::FailingRandom failing;
    auto got = loadOrCreateDeviceIdentity(fs_, failing, clock_, dir / "device-identity.json", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "random source failed");
    EXPECT_TRUE(dir.Entries().empty());
  }
  {
    SCOPED_TRACE("rename");
    TempDir dir;
    testsupport::FaultFileSystem faulty(fs_);
    // The first rename fails, the step that would put the finished temporary file in place; the
    // temporary file must not remain.
    faulty.FailNth("rename", 1);
    auto got =
        loadOrCreateDeviceIdentity(faulty, random_, clock_, dir / "device-identity.json", "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("rename ")) << got.error();
    EXPECT_TRUE(dir.Entries().empty());
  }
  {
    // A directory at the identity path does not count as a missing file, so nothing is created,
    // and the read error names the path.
    SCOPED_TRACE("unreadable identity");
    TempDir dir;
    std::filesystem::create_directory(dir / "device-identity.json");
    auto got = load(dir / "device-identity.json");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), dir / "device-identity.json: read: is a directory");
  }
  {
    // A legacy path that cannot be read stops creation; the identity is not made with a random id
    // instead.
    SCOPED_TRACE("unreadable legacy id");
    TempDir dir;
    std::filesystem::create_directory(dir / "device-id");
    auto got = load(dir / "device-identity.json", dir / "device-id");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), dir / "device-id: read: is a directory");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"device-id"});
  }
  {
    // Creating the missing "state" directory fails, so the identity file is never written.
    SCOPED_TRACE("mkdir");
    TempDir dir;
    testsupport::FaultFileSystem faulty(fs_);
    faulty.FailNth("mkdir", 1);
    auto got =
        loadOrCreateDeviceIdentity(faulty, random_, clock_, dir / "state/device-identity.json", "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with("mkdir ")) << got.error();
    EXPECT_TRUE(dir.Entries().empty());
  }
}

TEST_F(IdentityTest, WithoutPathsTheIdentityLivesInMemoryOnly) {
  auto got = load("", "");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ID, kNewID);
  // validateDeviceIdentity returns an empty Error, which tests false, for an identity that passes
  // every check.
  EXPECT_FALSE(validateDeviceIdentity(*got));
  EXPECT_TRUE(dir_.Entries().empty());
}

// Uses the real random source and clock, so only the lengths of the new id and secret can be
// checked, not their values.
TEST(IdentityLinuxTest, RealSeamsCreateAndReload) {
  TempDir dir;
  platform::LinuxFileSystem fs;
  platform::LinuxRandom random;
  platform::LinuxClock clock;
  auto created = loadOrCreateDeviceIdentity(fs, random, clock, dir / "device-identity.json", "");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->ID.size(), 24u);
  EXPECT_EQ(created->Secret.size(), 43u);
  auto reloaded = loadOrCreateDeviceIdentity(fs, random, clock, dir / "device-identity.json", "");
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(*reloaded, *created);
}

// Each case builds its own directory, then runs the check on paths made absolute inside it.
TEST(CheckPairingIdentityBeforeStartTest, Outcomes) {
  using Setup = std::function<void(const TempDir&)>;
  const Setup none = [](const TempDir&) {};
  const Setup identity = [](const TempDir& d) { WriteFile(d / "identity.json", "{}"); };
  const Setup sequence = [](const TempDir& d) { WriteFile(d / "sequence.json", "{}"); };
  struct Case {
    std::string name;
    std::string identityPath;
    std::string sequencePath;
    Setup setup;
    std::string error;  // empty: passes
  };
  // "x" never exists, yet "x/../identity.json" still counts as the same path as "identity.json". A
  // dangling link at the identity path passes, because the link itself exists. Sequence paths that
  // point nowhere, or that lie under a plain file and so cannot be examined, count as a sequence
  // without its identity.
  const Case cases[] = {
      {"identity path empty", "", "sequence.json", none, "invalid pairing state paths"},
      {"sequence path empty", "identity.json", "", none, "invalid pairing state paths"},
      {"same file", "x/../identity.json", "identity.json", none, "invalid pairing state paths"},
      {"first run", "identity.json", "sequence.json", none, ""},
      {"identity alone", "identity.json", "sequence.json", identity, ""},
      {"both", "identity.json", "sequence.json",
       [&](const TempDir& d) {
         identity(d);
         sequence(d);
       },
       ""},
      // Content is checked when pairing opens; here only existence counts.
      {"identity is a dangling link", "identity.json", "sequence.json",
       [&](const TempDir& d) {
         std::filesystem::create_symlink(d / "gone", d / "identity.json");
         sequence(d);
       },
       ""},
      {"sequence without identity", "identity.json", "sequence.json", sequence,
       "pairing identity missing; explicit recovery required"},
      {"sequence is a dangling link", "identity.json", "sequence.json",
       [](const TempDir& d) { std::filesystem::create_symlink(d / "gone", d / "sequence.json"); },
       "pairing identity missing; explicit recovery required"},
      {"sequence cannot be examined", "identity.json", "plain/sequence.json",
       [](const TempDir& d) { WriteFile(d / "plain", ""); },
       "pairing identity missing; explicit recovery required"},
      {"identity cannot be examined", "plain/identity.json", "sequence.json",
       [](const TempDir& d) { WriteFile(d / "plain", ""); }, "pairing identity unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.setup(dir);
    // An empty path stays empty, so that the empty-path cases reach the check unchanged.
    auto full = [&](const std::string& p) { return p.empty() ? p : dir / p; };
    platform::LinuxFileSystem fs;
    base::Error err =
        CheckPairingIdentityBeforeStart(fs, full(c.identityPath), full(c.sequencePath));
    EXPECT_EQ(err.text(), c.error);
  }
}

}  // namespace
}  // namespace inkrelay::pairing
