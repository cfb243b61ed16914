/*
 * Checks upload names, batch identifiers and batch admission against tables of expected outcomes,
 * calling the functions directly rather than through a server. Each name case either comes back
 * unchanged or fails with a given status, code and message. Batch identifiers are read from a
 * query string that also carries a second "batch" value. Admission cases feed checkUploadBatch the
 * session's batch state and compare only the refusal code, plus the limit's message.
 */
#include "receiver/upload_request.h"

#include <gtest/gtest.h>

#include "net/handler.h"
#include "net/recorder.h"

namespace inkrelay::receiver {
namespace {

using base::Error;
using base::Result;

// The message of an API error, or "" for anything else.
std::string messageOf(const Error& err) { return err.AsApi() ? err.AsApi()->Message : ""; }
// A non-API error maps to "internal" and 500, so it fails the table's comparisons instead of
// passing for a known refusal.
std::string codeOf(const Error& err) { return err.AsApi() ? err.AsApi()->Code : "internal"; }
int statusOf(const Error& err) { return err.AsApi() ? err.AsApi()->Status : 500; }

TEST(ValidateUploadNameTest, AcceptsBooksUnderTheirOwnNameAndRefusesTheRest) {
  const std::string pathChars = "文件名包含不允许的路径或控制字符";
  const std::string badName = "文件名为空、过长或不是有效 UTF-8";
  const std::string badType = "只接收 EPUB、KEPUB EPUB、TXT 和 CBZ";
  std::string longest, tooLong;
  // Each "书" is one code point but three bytes: 175 of them plus ".epub" make 180 code points,
  // which is exactly the limit, in 530 bytes. tooLong adds five more for 185, so the limit counts
  // code points, not bytes.
  for (int i = 0; i < 175; ++i) longest += "书";
  tooLong = longest + "书书书书书.epub";  // 185 code points
  longest += ".epub";                     // 180 code points
  struct Case {
    std::string name;
    int status;  // 0: accepted
    std::string message;
  };
  // Stems that merely start like a device name ("console", "com10", "CON book", "com⁴") pass,
  // because only the whole stem before the first dot is compared. Likewise "..x.epub" has an empty
  // stem. A combining accent and U+2028 pass because neither is in category Cf.
  const Case cases[] = {
      {"Book.EPUB", 0, ""},
      {"x.kepub.epub", 0, ""},
      {"a.TXT", 0, ""},
      {"comics.cbz", 0, ""},
      {"console.epub", 0, ""},
      {"com10.epub", 0, ""},
      {"CON book.epub", 0, ""},
      {"com\u2074.epub", 0, ""},
      {"\u00ac\u00ae.epub", 0, ""},  // beside the soft hyphen, visible
      {"..x.epub", 0, ""},
      {"Cafe\u0301 \u2028.epub", 0, ""},
      {longest, 0, ""},
      {tooLong, 400, badName},
      {"", 400, badName},
      {"bad\xff.epub", 400, badName},
      {"\xc3.epub", 400, badName},
      {"book.epub.", 400, pathChars},
      {"book.epub ", 400, pathChars},
      {"sub/book.epub", 400, pathChars},
      {"book.epub/", 400, pathChars},
      {"sub\\book.epub", 400, pathChars},
      {".", 400, pathChars},
      {"..", 400, pathChars},
      {"CON.epub", 400, pathChars},
      {"aux", 400, pathChars},
      {"nul.txt", 400, pathChars},
      {"Com1.epub", 400, pathChars},
      {"lpt9.a.b", 400, pathChars},
      // Windows takes these for devices too.
      {"com0.epub", 400, pathChars},
      {"LPT0.txt", 400, pathChars},
      {"CON .epub", 400, pathChars},
      {"AUX\u3000.epub", 400, pathChars},
      {"nul \u3000 .txt", 400, pathChars},
      {"COM\u00b9.epub", 400, pathChars},
      {"lpt\u00b3.txt", 400, pathChars},
      {"Com\u00b2 .cbz", 400, pathChars},
      // Format characters: bidi controls that reorder what is shown, and
      // invisible ones that make two names look alike.
      {"evil\u202ebupe.txt", 400, pathChars},
      {"a\u2066b\u2069.epub", 400, pathChars},
      {"\ufeffbook.epub", 400, pathChars},
      {"book\u200b.epub", 400, pathChars},
      {"soft\u00adhyphen.epub", 400, pathChars},
      {"tag\U000e0041.epub", 400, pathChars},
      {"last\U000e007f.epub", 400, pathChars},
      {"tab\there.epub", 400, pathChars},
      {"del\x7f.epub", 400, pathChars},
      {"c1\u0085.epub", 400, pathChars},
      {"Why?Not.epub", 400, pathChars},
      {"book.pdf", 415, badType},
      {"book.epub.zip", 415, badType},
  };
  // Copied into a vector so that the loop below can append one case per FAT character; "?" is
  // already in the table.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Characters the library's FAT file system cannot hold.
  for (char c : std::string_view(":*\"<>|")) {
    all.push_back({std::string("a") + c + "b.epub", 400, pathChars});
  }
  for (const auto& c : all) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ValidateUploadName(c.name);
    if (c.status == 0) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.name);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(statusOf(got.error()), c.status);
    // The 400 refusals share the code "invalid_file_name" whether the name is malformed or unsafe;
    // only the message tells them apart.
    EXPECT_EQ(codeOf(got.error()), c.status == 415 ? "unsupported_file_type" : "invalid_file_name");
    EXPECT_EQ(messageOf(got.error()), c.message);
  }
}

TEST(BatchTest, IdentifiersAndAdmission) {
  // Sixteen characters, the minimum, using "-" and "_"; its substr(1) is fifteen and must be
  // refused.
  const std::string id16 = "abcdefghij-_0129";
  const std::pair<std::string, bool> ids[] = {
      {"", true},
      {id16, true},
      {std::string(80, 'A'), true},
      {id16.substr(1), false},
      {std::string(81, 'a'), false},
      {"abcdefghij-_012+", false},
  };
  for (const auto& [id, valid] : ids) {
    SCOPED_TRACE(id);
    // The query repeats "batch" with a valid second value. Expecting the first value back, even
    // when it is empty, shows that Get takes the first occurrence and that an empty first value is
    // not replaced by the second.
    auto r = net::NewRequest("POST", "/api/upload?batch=" + id + "&batch=" + id16);
    ASSERT_TRUE(r);
    Result<std::string> got = requestBatchID(*r);
    if (valid) {
      EXPECT_EQ(got.value(), id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(codeOf(got.error()), "invalid_batch");
      EXPECT_EQ(messageOf(got.error()), "传输批次标识无效");
    }
  }

  const std::string A = "AAAAAAAAAAAAAAAA", B = "BBBBBBBBBBBBBBBB";
  struct Case {
    const char* what;
    std::string requested, open;
    bool staged, published;
    size_t receipts;
    std::string code;  // "" when admitted
  };
  // "limit and conflict" has published set, so the conflict is reported ahead of the limit. "limit
  // does not stop the open batch" has a non-empty open batch, so the 128 receipts do not count
  // against it.
  const Case cases[] = {
      {"first identified", A, "", false, false, 0, ""},
      {"first unidentified", "", "", false, false, 0, ""},
      {"same open batch", A, A, true, false, 0, ""},
      {"unidentified joins unidentified", "", "", true, false, 0, ""},
      {"other batch while one is open", B, A, true, false, 0, "batch_conflict"},
      {"unidentified while identified open", "", A, true, false, 0, "batch_conflict"},
      {"identified while unidentified open", A, "", true, false, 0, "batch_conflict"},
      {"already published", A, "", false, true, 1, "batch_conflict"},
      {"limit reached", B, "", false, false, 128, "session_batch_limit"},
      {"limit reached, unidentified", "", "", false, false, 128, "session_batch_limit"},
      {"limit and conflict", A, "", false, true, 128, "batch_conflict"},
      {"limit does not stop the open batch", A, A, true, false, 128, ""},
      {"below the limit", B, "", false, false, 127, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = checkUploadBatch(c.requested, c.open, c.staged, c.published, c.receipts);
    EXPECT_EQ(err ? codeOf(err) : "", c.code);
    // Only the limit's message is checked, since it states the 128 count that
    // kMaxBatchesPerSession sets.
    if (c.code == "session_batch_limit") {
      EXPECT_EQ(messageOf(err), "本次开启已完成 128 批，请结束后重新开启无线传输");
    }
  }
}

}  // namespace
}  // namespace inkrelay::receiver
