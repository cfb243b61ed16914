/*
 * Tests the configuration document code: line splitting and offsets, header and key parsing, the
 * counts and refusals of the document parser, removal of lease-owned lines, and reading and
 * rewriting real files in a temporary directory with fake randomness and a fault-injecting file
 * system.
 */
#include "forcewifi/config_document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "forcewifi/lease_test_support.h"
#include "testsupport/fault_filesystem.h"
#include "testsupport/fakes.h"

namespace inkrelay::forcewifi {
namespace {

using base::Error;
using testing::DirNames;
using testing::ReadFileIfAny;
using testing::TempDir;
using testing::WriteFile;

TEST(SplitForceWifiLinesTest, OffsetsAndTerminators) {
  struct Case {
    std::string bytes;
    std::vector<forceWifiLine> want;
  };
  // Includes an empty input with no lines, a lone CRLF line with an empty text ending at offset 3,
  // and a trailing "x\r" whose carriage return stays because no line feed follows it.
  const Case cases[] = {
      {"", {}},
      {"a", {{0, 1, "a"}}},
      {"a\n", {{0, 2, "a"}}},
      {"a\r\nb", {{0, 3, "a"}, {3, 4, "b"}}},
      {"\n\r\n", {{0, 1, ""}, {1, 3, ""}}},
      // Only a carriage return right before the line feed is part of the terminator.
      {"a\rb\r\r\n", {{0, 6, "a\rb\r"}}},
      {"x\r", {{0, 2, "x\r"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    auto got = splitForceWifiLines(c.bytes);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.want[i].start);
      EXPECT_EQ(got[i].end, c.want[i].end);
      EXPECT_EQ(got[i].text, c.want[i].text);
    }
  }
}

TEST(ParseINITest, SectionsAndKeyLines) {
  // Spaces and a tab outside the brackets and spaces inside them are all trimmed away.
  EXPECT_EQ(parseINISection("  [ DeveloperSettings ]\t"), "DeveloperSettings");
  EXPECT_EQ(parseINISection("[]"), std::nullopt);
  EXPECT_EQ(parseINISection("[  ]"), std::nullopt);
  EXPECT_EQ(parseINISection("["), std::nullopt);
  // This fails because after trimming the last character is 'x', not ']'.
  EXPECT_EQ(parseINISection("[a] x"), std::nullopt);

  // Both sides are trimmed and the split is on the first '=', so the later '=' stays in the value.
  auto kv = parseINIKeyValue("  Key  =  a = b  ");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->key, "Key");
  EXPECT_EQ(kv->value, "a = b");
  auto empty = parseINIKeyValue("Key=");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value, "");
  // An empty key after trimming is refused even though '=' is present.
  EXPECT_FALSE(parseINIKeyValue(" = value"));
  EXPECT_FALSE(parseINIKeyValue("no equals sign"));
}

TEST(ParseForceWifiDocumentTest, FindsTheOneSettingAndCountsTheRest) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string value;
    bool section;
    bool key;
    int otherKeys;
    int otherLines;
  };
  // Each case gives the expected value, whether the section and key are present, and the counts of
  // other keys and other lines.
  const Case cases[] = {
      {"spaces around each part", "[DeveloperSettings]\n  ForceWifiOn  =  true  \n", "true", true,
       true, 0, 0},
      {"no section", "[General]\nForceWifiOn=true\n", "absent", false, false, 0, 0},
      {"key before any header or in another section",
       "ForceWifiOn=true\n[PowerOptions]\nForceWifiOn=false\n[DeveloperSettings]\nA=1\n", "absent",
       true, false, 1, 0},
      {"spaces inside the brackets", "[ DeveloperSettings ]\nForceWifiOn=false\n", "false", true,
       true, 0, 0},
      {"section name is case-sensitive", "[developersettings]\nForceWifiOn=maybe\n", "absent",
       false, false, 0, 0},
      {"commented out", "[DeveloperSettings]\n#ForceWifiOn=true\n ; ForceWifiOn=true\n\n", "absent",
       true, false, 0, 0},
      {"other keys and other lines",
       "[DeveloperSettings]\nA=1\nforcewifion=true\ngarbage\n[]\n=x\nForceWifiOn=false\n[Other]\nB="
       "2\njunk\n",
       "false", true, true, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parseForceWifiDocument(c.bytes);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->raw, c.bytes);
    EXPECT_EQ(doc->value, c.value);
    EXPECT_EQ(doc->sectionPresent, c.section);
    EXPECT_EQ(doc->keyPresent, c.key);
    EXPECT_EQ(doc->otherKeys, c.otherKeys);
    EXPECT_EQ(doc->otherLines, c.otherLines);
  }
}

// The expected offsets follow from the lengths: "[A]\r\n" and "x=1\r\n" take 10 bytes, and the
// 21-byte header then ends at 31. The key line runs from 31 to the end of the bytes.
TEST(ParseForceWifiDocumentTest, RecordsLinePositionsWithWindowsLineEndings) {
  const std::string bytes = "[A]\r\nx=1\r\n[DeveloperSettings]\r\nForceWifiOn=true\r\n";
  auto doc = parseForceWifiDocument(bytes);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->sectionLine.start, 10u);
  EXPECT_EQ(doc->sectionLine.end, 31u);
  EXPECT_EQ(doc->sectionLine.text, "[DeveloperSettings]");
  EXPECT_EQ(doc->keyLine.start, 31u);
  EXPECT_EQ(doc->keyLine.end, bytes.size());
  EXPECT_EQ(doc->keyLine.text, "ForceWifiOn=true");
}

TEST(ParseForceWifiDocumentTest, RefusesWhatItCannotReadSafely) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Values are compared exactly with "true" and "false", so "True", "1" and an empty value are all
  // refused, each quoted in the message.
  const Case cases[] = {
      {"[DeveloperSettings]\nForceWifiOn=True\n",
       "Kobo configuration has invalid ForceWifiOn value \"True\""},
      {"[DeveloperSettings]\nForceWifiOn=1\n",
       "Kobo configuration has invalid ForceWifiOn value \"1\""},
      {"[DeveloperSettings]\nForceWifiOn=\n",
       "Kobo configuration has invalid ForceWifiOn value \"\""},
      {"[DeveloperSettings]\n[DeveloperSettings]\n",
       "Kobo configuration contains duplicate [DeveloperSettings] sections"},
      {"[DeveloperSettings]\nForceWifiOn=true\n[X]\n[ DeveloperSettings ]\n",
       "Kobo configuration contains duplicate [DeveloperSettings] sections"},
      {"[DeveloperSettings]\nForceWifiOn=true\nForceWifiOn=true\n",
       "Kobo configuration contains duplicate DeveloperSettings ForceWifiOn keys"},
      // The value is judged before the duplicate.
      {"[DeveloperSettings]\nForceWifiOn=true\nForceWifiOn=yes\n",
       "Kobo configuration has invalid ForceWifiOn value \"yes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto doc = parseForceWifiDocument(c.bytes);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().text(), c.error);
  }
}

TEST(RemoveLeaseOwnedForceWifiTest, CutsOnlyTheLeasesLines) {
  struct Case {
    const char* name;
    std::string bytes;
    bool originalSectionPresent;
    std::string want;
  };
  // Each case gives the input, whether the section existed before the lease, and the bytes
  // expected after removal.
  const Case cases[] = {
      {"new section at the end, Windows line endings",
       "[General]\r\nlang=zh\r\n[DeveloperSettings]\r\nForceWifiOn=false\r\n", false,
       "[General]\r\nlang=zh\r\n"},
      {"new section keeps its blank and comment lines",
       "[A]\nx=1\n[DeveloperSettings]\n\n# note\nForceWifiOn=false\n[B]\ny=2\n", false,
       "[A]\nx=1\n\n# note\n[B]\ny=2\n"},
      {"last line without terminator", "a=1\n[DeveloperSettings]\nForceWifiOn=false", false,
       "a=1\n"},
      {"section existed before the lease", "[DeveloperSettings]\r\nForceWifiOn=false\r\n[B]\r\n",
       true, "[DeveloperSettings]\r\n[B]\r\n"},
      {"new section that gained another key", "[DeveloperSettings]\nOther=1\nForceWifiOn=false\n",
       false, "[DeveloperSettings]\nOther=1\n"},
      {"new section that gained another line", "[DeveloperSettings]\nForceWifiOn=false\nstray\n",
       false, "[DeveloperSettings]\nstray\n"},
      {"new section without the key", "x=1\n[DeveloperSettings]\n", false, "x=1\n"},
      {"key still true", "[DeveloperSettings]\nForceWifiOn=true\nA=1\n", false,
       "[DeveloperSettings]\nForceWifiOn=true\nA=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parseForceWifiDocument(c.bytes);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(removeLeaseOwnedForceWifi(*doc, c.originalSectionPresent), c.want);
  }
}

// Uses the real file system in a fresh temporary directory. The configuration file name contains a
// space.
class RewriteConfigTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = dir_ / "Kobo eReader.conf";
  platform::LinuxFileSystem fs_;
  testsupport::FakeRandom random_;
};

TEST_F(RewriteConfigTest, ReadsFileWithItsPermissionBits) {
  WriteFile(path_, "[DeveloperSettings]\nForceWifiOn=false\n");
  // The bits are set with chmod after writing so the expected value does not depend on the umask.
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  auto doc = readForceWifiDocument(fs_, path_);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->value, "false");
  EXPECT_EQ(doc->info.Perm(), 0640u);

  auto missing = readForceWifiDocument(fs_, dir_ / "missing.conf");
  ASSERT_FALSE(missing);
  // The error is the read context wrapped around the open error, which includes the path.
  EXPECT_EQ(missing.error().text(), "read Kobo configuration: open " + (dir_ / "missing.conf") +
                                        ": no such file or directory");
}

TEST_F(RewriteConfigTest, WritesWhenUnchangedKeepingPermissionBits) {
  const std::string before = "[DeveloperSettings]\r\nForceWifiOn=false\r\n";
  WriteFile(path_, before);
  // 0664 includes group write, which a umask such as 022 would clear. Keeping it shows the
  // exact-mode open restored the requested bits.
  ASSERT_EQ(::chmod(path_.c_str(), 0664), 0);
  ASSERT_FALSE(
      rewriteConfigIfUnchanged(fs_, random_, path_, before, "[DeveloperSettings]\r\n", 0664));
  EXPECT_EQ(ReadFileIfAny(path_), "[DeveloperSettings]\r\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  // A single directory entry means the atomic write left no temporary file behind.
  EXPECT_EQ(DirNames(dir_.path()).size(), 1u);
}

TEST_F(RewriteConfigTest, RefusesWhenAnotherWriterChangedTheFile) {
  const std::string read = "[DeveloperSettings]\nForceWifiOn=false\n";
  // The file on disk differs from what the edit was computed from, so the rewrite must refuse and
  // leave it as it is.
  const std::string other = "[DeveloperSettings]\nForceWifiOn=false\nAdded=1\n";
  WriteFile(path_, other);
  Error err = rewriteConfigIfUnchanged(fs_, random_, path_, read, "", 0600);
  EXPECT_TRUE(err.Is(kConfigurationChanged));
  EXPECT_EQ(err.text(), "force wifi configuration changed while restoring");
  EXPECT_EQ(ReadFileIfAny(path_), other);
  EXPECT_EQ(DirNames(dir_.path()).size(), 1u);
}

TEST_F(RewriteConfigTest, FailedWriteLeavesTheOriginalInPlace) {
  const std::string before = "[DeveloperSettings]\nForceWifiOn=false\n";
  WriteFile(path_, before);
  testsupport::FaultFileSystem faulty(fs_);
  // A fault is injected on the rename operation so the atomic replacement cannot complete.
  faulty.FailNth("rename", 1);
  Error err = rewriteConfigIfUnchanged(faulty, random_, path_, before, "", 0600);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("restore Kobo configuration: ")) << err;
  // The original bytes remain, and the following check shows the temporary file was cleaned up.
  EXPECT_EQ(ReadFileIfAny(path_), before);
  EXPECT_EQ(DirNames(dir_.path()).size(), 1u) << "temporary file left behind";

  // A missing file fails at the re-read, before any comparison, with the open error wrapped.
  auto gone = rewriteConfigIfUnchanged(fs_, random_, dir_ / "gone.conf", before, "", 0600);
  EXPECT_TRUE(gone.text().starts_with("re-read Kobo configuration: open ")) << gone;
}

}  // namespace
}  // namespace inkrelay::forcewifi
