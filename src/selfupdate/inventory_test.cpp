/*
 * Tests the path guards, the bounded readers, the JSON screening and the inventory rewrite against
 * real files in a temporary directory and against installation documents built by the fixture.
 * FileGuardsTest lays out a root with a regular file, symbolic links and a fifo.
 * UpdateInventoryTest starts from a valid installation and derives each bad case by a small text
 * edit, keeping the receipt's inventory hash in step where only the inventory is meant to be
 * wrong. Every refusal is expected to carry kUpdateStateNeedsReview, except a missing file, which
 * must keep its open error.
 */
#include "selfupdate/inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "selfupdate/update_fixture.h"

namespace inkrelay::selfupdate {
namespace {

using base::Error;
using base::Result;
using fixture::WriteFile;

class FileGuardsTest : public ::testing::Test {
 protected:
  // The root holds a 10-byte executable; outside/file lies beyond the root and is reached only
  // through the linked symlink.
  FileGuardsTest() : root_(dir_.path() + "/root") {
    WriteFile(root_ + "/bin/inkrelayd", "0123456789");
    WriteFile(dir_.path() + "/outside/file", "x");
    // linked points outside the root, so "linked/file" fails on a link in the middle, and using
    // linked as the root fails the lstat directory check.
    symlink((dir_.path() + "/outside").c_str(), (root_ + "/linked").c_str());
    // alias links to a valid file and must still be refused as the last component.
    symlink((root_ + "/bin/inkrelayd").c_str(), (root_ + "/bin/alias").c_str());
    // A fifo is neither a regular file nor a directory.
    mkfifo((root_ + "/bin/pipe").c_str(), 0600);
  }

  fixture::TempDir dir_;
  std::string root_;
  platform::LinuxFileSystem fs_;
};

TEST_F(FileGuardsTest, PlainPathAcceptsOnlyPlainLinkFreeNames) {
  EXPECT_EQ(plainPath(fs_, root_, "bin/inkrelayd").value(), root_ + "/bin/inkrelayd");
  EXPECT_EQ(plainPath(fs_, root_, "bin").value(), root_ + "/bin");
  // A missing last component is accepted, which gives the path where a file could be created.
  EXPECT_EQ(plainPath(fs_, root_, "bin/new-file").value(), root_ + "/bin/new-file");
  // Each entry breaks one rule: empty text, an absolute path, a backslash, an empty component,
  // ".", "..", a trailing slash, a colon, a link in the middle, a link at the end, a fifo, a
  // missing directory, and a file used as a directory.
  for (std::string_view bad : {"", "/bin/inkrelayd", "bin\\inkrelayd", "bin//inkrelayd", "./bin",
                               "bin/../bin/inkrelayd", "bin/inkrelayd/", "c:/bin", "linked/file",
                               "bin/alias", "bin/pipe", "missing/file", "bin/inkrelayd/x"}) {
    SCOPED_TRACE(bad);
    Result<std::string> path = plainPath(fs_, root_, bad);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().text(), "update_state_needs_review");
  }
  // The root itself must be a real directory.
  EXPECT_FALSE(plainPath(fs_, root_ + "/linked", "file").has_value());
  // A root that does not exist fails its lstat.
  EXPECT_FALSE(plainPath(fs_, dir_.path() + "/none", "file").has_value());
}

TEST_F(FileGuardsTest, BoundedReadsAndDigests) {
  // A limit equal to the size passes, while a limit of 9 is refused by fstat's size before any
  // read.
  EXPECT_EQ(readBounded(fs_, root_, "bin/inkrelayd", 10).value(), "0123456789");
  EXPECT_EQ(fileDigest(fs_, root_, "bin/inkrelayd", 10).value(), digest("0123456789"));
  for (const auto& read : std::vector<std::function<Error()>>{
           [&] { return fixture::ErrorOf(readBounded(fs_, root_, "bin/inkrelayd", 9)); },
           [&] { return fixture::ErrorOf(fileDigest(fs_, root_, "bin/inkrelayd", 9)); },
           [&] { return fixture::ErrorOf(readBounded(fs_, root_, "bin", 1000)); },
       }) {
    EXPECT_TRUE(read().Is(kUpdateStateNeedsReview)) << read();
  }
  // A missing file is reported as the open error it is, not as a state to review.
  Error missing = fixture::ErrorOf(readBounded(fs_, root_, "bin/none", 10));
  EXPECT_TRUE(missing.Is(base::kNotExist)) << missing;
  EXPECT_FALSE(missing.Is(kUpdateStateNeedsReview));
}

TEST(UniqueJSONTest, RefusesRepeatsTrailingValuesAndDeepNesting) {
  // Wraps inner in depth brackets on each side, e.g. nested(2, "1") gives [[1]].
  auto nested = [](int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  // Each pair holds the text and whether it must pass. Repeats count only within one object and
  // are compared in lower case, including non-ASCII letters. 13 empty arrays pass because the 13th
  // opens with 12 already open, while 14 arrays, or a value inside 14, fail. Trailing values,
  // truncated text, empty text and a mismatched closer all fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3}]})", true},
      {" {\"a\" : 1.50e3}\n", true},
      {nested(13, ""), true},
      {nested(14, ""), false},
      {nested(14, "1"), false},
      {nested(12, "1"), true},
      {R"({"a":1,"A":2})", false},
      {R"({"Ä":1,"ä":2})", false},
      {R"({"k":{"x":1,"X":2}})", false},
      {R"({"a":1} {"b":2})", false},
      {"1 2", false},
      {R"({"a":1)", false},
      {"", false},
      {R"({"a":1]})", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    Error err = uniqueJSON(text);
    EXPECT_EQ(!err, ok) << err;
    // Every failure must be the single review error.
    EXPECT_TRUE(!err || err.Is(kUpdateStateNeedsReview));
  }
}

class UpdateInventoryTest : public ::testing::Test {
 protected:
  // The fixture installation records version 0.4.20 for an old executable; the manifest describes
  // a new 64-byte executable at 0.5.0.
  UpdateInventoryTest()
      : current_(fixture::InstallationFiles("old executable", "0.4.20")),
        manifest_(fixture::ManifestFor(fixture::TestOnlySigningKey(),
                                       fixture::ArmExecutable(64, 'n'), "0.5.0", 9)) {}

  Result<InventoryUpdate> update(const std::array<std::string, 3>& current) {
    return updateInventory(current, manifest_, now_);
  }
  // The current files with one text replacement in file i.
  std::array<std::string, 3> edited(size_t i, std::string_view from, std::string_view to) {
    std::array<std::string, 3> files = current_;
    // Edits the first occurrence only; text that is not found fails the test instead of leaving
    // the files silently unchanged.
    size_t at = files[i].find(from);
    EXPECT_NE(at, std::string::npos) << from;
    files[i].replace(at, from.size(), to);
    return files;
  }
  // The current files with n more entries in the receipt.
  std::array<std::string, 3> withEntries(int n) {
    std::string entries;
    for (int i = 0; i < n; ++i) {
      entries += ",{\"Relative\":\"f" + std::to_string(i) + "\",\"Hash\":\"" +
                 std::string(64, 'a') + "\"}";
    }
    // The receipt ends with its Files array, so the new entries go before the first "]}".
    return edited(2, "]}", entries + "]}");
  }
  // Keeps the receipt's inventory hash in step after editing the inventory.
  std::array<std::string, 3> withInventory(std::string inventory) {
    std::array<std::string, 3> files = current_;
    // Swaps the receipt's recorded inventory hash for the new text's digest, so in the cases that
    // use this helper only the inventory itself is wrong.
    size_t at = files[2].find(digest(files[1]));
    files[2].replace(at, 64, digest(inventory));
    files[1] = std::move(inventory);
    return files;
  }

  std::array<std::string, 3> current_;
  Manifest manifest_;
  // The 250 ms appear as the fractional seconds ".25" in the expected UpdatedUtc.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)) +
      std::chrono::milliseconds(250);
};

TEST_F(UpdateInventoryTest, RewritesVersionDigestsAndTime) {
  Result<InventoryUpdate> result = update(current_);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->previousVersion, "0.4.20");
  // Slot 0 is empty because the payload itself is the new executable.
  EXPECT_EQ(result->contents[0], "");
  const std::string& inventory = result->contents[1];
  // Sorted members; the value nobody interprets keeps its exact number text.
  EXPECT_EQ(inventory,
            "{\"Files\":[{\"Path\":\"bin/inkrelayd\",\"Scale\":1.50}],\"PayloadVersion\":\"0.5.0\","
            "\"Protocol\":\"zrq-receiver-payload/v1\",\"ReceiverPath\":"
            "\"复制到Kobo根目录/.adds/inkrelay/bin/inkrelayd\",\"ReceiverSha256\":\"" +
                manifest_.SHA256 + "\",\"ReceiverVersion\":\"0.5.0\"}");
  // The receipt comes back with canonical member order; the executable and inventory hashes are
  // updated while the unrelated entry keeps its hash.
  EXPECT_EQ(result->contents[2],
            "{\"Schema\":1,\"Product\":\"QuillPost\",\"DeviceKey\":\"" + std::string(64, 'd') +
                "\",\"UpdatedUtc\":\"2026-01-01T00:00:00.25Z\",\"Files\":["
                "{\"Relative\":\".adds/inkrelay/bin/inkrelayd\",\"Hash\":\"" +
                manifest_.SHA256 +
                "\"},{\"Relative\":\".adds/inkrelay/documentation/receiver-payload.json\","
                "\"Hash\":\"" +
                digest(inventory) + "\"},{\"Relative\":\".adds/nm/inkrelay\",\"Hash\":\"" +
                std::string(64, 'e') + "\"}]}");
}

TEST_F(UpdateInventoryTest, AcceptsLooseButEquivalentDocuments) {
  // Receipt member names match in any case; white space and key escapes are fine.
  std::array<std::string, 3> files = edited(2, "\"Schema\":1", "\"schema\" : 1");
  ASSERT_TRUE(update(files)) << update(files).error();
  std::string escaped = current_[1];
  escaped.replace(escaped.find("\"Protocol\""), 10, "\"Proto\\u0063ol\"");
  ASSERT_TRUE(update(withInventory(escaped)));
  // 1024 receipt entries are the most there may be.
  ASSERT_TRUE(update(withEntries(1021)));
}

TEST_F(UpdateInventoryTest, RefusesEveryIrregularity) {
  // The fixture receipt already has three entries, so 1021 more reach the limit of 1024 and 1022
  // more exceed it. Changing file 0 alters its digest, so the hashes recorded for it no longer
  // match. Inventory cases go through withInventory so that the refusal comes from the inventory
  // checks rather than from a stale receipt hash.
  const std::vector<std::pair<std::string, std::array<std::string, 3>>> cases = {
      {"executable path in other case", edited(2, ".adds/inkrelay/bin", ".ADDS/inkrelay/bin")},
      {"no inventory entry",
       edited(2, ".adds/inkrelay/documentation/receiver-payload.json", "other")},
      {"1025 entries", withEntries(1022)},
      {"repeated entry in other case",
       edited(2, "]}",
              ",{\"Relative\":\".ADDS/NM/INKRELAY\",\"Hash\":\"" + std::string(64, 'e') + "\"}]}")},
      {"long relative path", edited(2, ".adds/nm/inkrelay", std::string(257, 'r'))},
      {"upper-case hash", edited(2, std::string(64, 'e'), std::string(64, 'E'))},
      {"stale executable hash", edited(0, "old", "new")},
      {"unknown receipt member", edited(2, "\"Schema\":1", "\"Schema\":1,\"Extra\":true")},
      {"schema 2", edited(2, "\"Schema\":1", "\"Schema\":2")},
      {"other product", edited(2, "\"QuillPost\"", "\"Other\"")},
      {"short device key", edited(2, std::string(64, 'd'), "dd")},
      {"duplicate receipt member", edited(2, "\"Schema\":1", "\"Schema\":1,\"SCHEMA\":1")},
      {"inventory with a seventh member", withInventory("{\"Extra\":1," + current_[1].substr(1))},
      {"inventory without PayloadVersion",
       withInventory(edited(1, "\"PayloadVersion\"", "\"Payloadversion\"")[1])},
      {"other inventory protocol", withInventory(edited(1, "payload/v1", "payload/v2")[1])},
      {"bad recorded version", withInventory(edited(1, "\"ReceiverVersion\":\"0.4.20\"",
                                                    "\"ReceiverVersion\":\"0.4\"")[1])},
      {"inventory not an object", withInventory("[1,2,3,4,5,6]")},
      {"inventory not JSON", withInventory("{\"a\":")},
  };
  for (const auto& [name, files] : cases) {
    SCOPED_TRACE(name);
    // Each case must fail as a whole, with no partial update returned.
    Result<InventoryUpdate> result = update(files);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(kUpdateStateNeedsReview)) << result.error();
  }
}

}  // namespace
}  // namespace inkrelay::selfupdate
