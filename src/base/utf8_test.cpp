/*
 * Checks strict validation, byte-by-byte replacement of bad sequences, and encoding of one- to
 * four-byte runes with a round trip.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace inkrelay::base {
namespace {

TEST(ValidUTF8Test, AcceptsOnlyWellFormedText) {
  EXPECT_TRUE(ValidUTF8(""));
  EXPECT_TRUE(ValidUTF8("书 \U0001f600 \xef\xbf\xbd"));
  for (std::string_view bad :
       {"\xff", "a\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
    SCOPED_TRACE(Quote(bad));
    EXPECT_FALSE(ValidUTF8(bad));
  }
}

// Each bad byte decodes on its own, so decoding resumes at the very next byte.
TEST(DecodeUTF8Test, ReplacesEachInvalidByte) {
  struct Case {
    std::string_view in;
    std::u32string want;
  };
  // Every byte of a bad sequence becomes its own U+FFFD, so a three-byte surrogate gives three.
  const Case cases[] = {
      {"a书\U0001f600", U"a书\U0001f600"},
      {"\xef\xbf\xbd", U"\ufffd"},
      {"\xe2\x82x", U"\ufffd\ufffdx"},               // truncated
      {"\xc0\xaf", U"\ufffd\ufffd"},                 // overlong
      {"\xed\xa0\x80", U"\ufffd\ufffd\ufffd"},       // surrogate
      {"\xf4\x90\x80\x80", U"\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
      {"\x80" "a", U"\ufffda"},                        // stray continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(DecodeUTF8(c.in), c.want);
  }
  // A well-formed U+FFFD decodes with width 3, so only the width tells it from an invalid byte.
  EXPECT_FALSE(InvalidRune(DecodeRune("\xef\xbf\xbd")));
  EXPECT_TRUE(InvalidRune(DecodeRune("\xff")));
}

TEST(EncodeUTF8Test, WritesEveryLength) {
  const std::u32string runes = U"a\u00e9书\U0001f600";
  EXPECT_EQ(EncodeUTF8(runes), "a\xc3\xa9\xe4\xb9\xa6\xf0\x9f\x98\x80");
  // Decoding the encoded runes must give the same runes back.
  EXPECT_EQ(DecodeUTF8(EncodeUTF8(runes)), runes);
}

}  // namespace
}  // namespace inkrelay::base
