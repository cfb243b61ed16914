/*
 * Table tests pin down the text helpers: Quote is checked against exact expected escapes for
 * plain, control, non-printable and invalid input, while TrimSpace, Split and ConstantTimeEqual
 * get small direct checks.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace inkrelay::base {
namespace {


TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"接收器 ☺ é", "\"接收器 ☺ é\""},
      {"\xff\xfe", R"("\xff\xfe")"},                                  // invalid bytes
      {"\xe2\x82", R"("\xe2\x82")"},                                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                          // surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                           // a real U+FFFD is printable
      {"\u00a0\u2028\u200b\ufeff", R"("\u00a0\u2028\u200b\ufeff")"},  // spaces, format chars
      {"\U000e0001\U0010fffd", R"("\U000e0001\U0010fffd")"},          // tag, private use
      {"\U0001f600", "\"\U0001f600\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(TextTest, TrimAndSplit) {
  EXPECT_EQ(TrimSpace(" \t a b\r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(Split("a|b||c", '|'), (std::vector<std::string_view>{"a", "b", "", "c"}));
  // An empty input still yields one empty piece, which keeps the at-least-one rule.
  EXPECT_EQ(Split("", '|'), (std::vector<std::string_view>{""}));
}

TEST(TextTest, ConstantTimeEqualComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("ticket", "ticket"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  // A change of case at either end, one byte missing or extra, and an empty text must each be
  // rejected.
  for (const char* other : {"Ticket", "tickeT", "ticke", "tickets", ""}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(ConstantTimeEqual("ticket", other));
  }
  // Embedded NUL bytes count as ordinary bytes, so two views of length 3 that differ only in their
  // last byte are unequal.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace inkrelay::base
