/*
 * Tests strict JSON parsing, the member allow-list check and both writers. Compact output of a
 * parsed text is compared with the text to show order and values survive. Refusal cases pin the
 * exact short error text each kind of bad input yields.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace inkrelay::base {
namespace {

// Round-tripping through CompactJSON shows member order is kept, and the largest uint64 stays an
// exact unsigned value.
TEST(ParseStrictJSONTest, KeepsMemberOrderAndValues) {
  const std::string text =
      R"({"z":1,"a":[true,null,{"c":"中文"},-2,1.5,18446744073709551615],"m":{"b":{},"a":[]}})";
  auto v = ParseStrictJSON(text);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(CompactJSON(*v), text);
  EXPECT_EQ((*v)["a"][5].get<uint64_t>(), 18446744073709551615u);

  // White space around a lone scalar is accepted.
  auto scalar = ParseStrictJSON(" \"x\"\n\t ");
  ASSERT_TRUE(scalar) << scalar.error();
  EXPECT_EQ(*scalar, "x");
}

// Duplicate detection is per object, so the same name in sibling or nested objects is allowed.
TEST(ParseStrictJSONTest, AcceptsSameNameInDifferentObjects) {
  for (std::string_view text : {R"([{"a":1},{"a":2}])", R"({"a":{"a":{"a":1}},"b":{"a":2}})"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ParseStrictJSON(text));
  }
}

TEST(ParseStrictJSONTest, Refusals) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A NUL after a complete value reports trailing data, but a NUL inside a key cuts the text
  // mid-string and gives "invalid JSON"; "[1e400]" is refused because it overflows a double.
  const Case cases[] = {
      {"", "invalid JSON"},
      {"   ", "invalid JSON"},
      {"{", "invalid JSON"},
      {R"({"a":1,})", "invalid JSON"},
      {"{'a':1}", "invalid JSON"},
      {"[NaN]", "invalid JSON"},
      {"[1e400]", "invalid JSON"},
      {"// note\n{}", "invalid JSON"},
      {"\xEF\xBB\xBF{}", "invalid JSON"},     // byte-order mark
      {"\"\xff\"", "invalid JSON"},           // invalid UTF-8 inside a string
      {"\"\xc3\x28\"", "invalid JSON"},       // truncated sequence
      {"\"\xed\xa0\x80\"", "invalid JSON"},   // encoded surrogate
      {R"({"a":"\ud800"})", "invalid JSON"},  // lone escaped surrogate
      {R"({"a":1,"a":2})", R"(duplicate JSON member "a")"},
      {R"({"x":[{"k":1,"j":2,"k":3}]})", R"(duplicate JSON member "k")"},
      {R"({"a\n":1,"a\n":2})", R"(duplicate JSON member "a\n")"},
      {R"({"a":1} x)", "trailing data after JSON value"},
      {"{}{}", "trailing data after JSON value"},
      {"1 2", "trailing data after JSON value"},
      {"[]]", "trailing data after JSON value"},
      {std::string("\"x\"\0", 4), "trailing data after JSON value"},
      {std::string("{\"a\0\":1}", 8), "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseStrictJSON(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);
  }
}

// 10000 nested arrays are accepted and 10001 refused, fixing the limit exactly.
TEST(ParseStrictJSONTest, BoundsNesting) {
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(ParseStrictJSON(nested(10000)));
  auto deep = ParseStrictJSON(nested(10001));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "JSON nested too deeply");
}

// Members are checked in document order and the first unknown one is reported, with names compared
// case-sensitively; a non-object is refused before any member check.
TEST(RequireKnownMembersTest, RefusesTheFirstUnknownMember) {
  auto v = ParseStrictJSON(R"({"version":1,"Ticket":"t","extra":2})");
  ASSERT_TRUE(v);
  EXPECT_FALSE(RequireKnownMembers(*v, {"version", "Ticket", "extra"}));
  // Names match exactly: a different case is another member.
  EXPECT_EQ(RequireKnownMembers(*v, {"version", "ticket", "extra"}).text(),
            R"(unknown JSON member "Ticket")");
  EXPECT_EQ(RequireKnownMembers(*v, {"version", "Ticket"}).text(),
            R"(unknown JSON member "extra")");
  EXPECT_EQ(RequireKnownMembers(OrderedJson::array(), {}).text(), "JSON value is not an object");
}

TEST(JSONWriterTest, CompactAndIndented) {
  OrderedJson record;
  record["state"] = "ready";
  record["active"] = false;
  record["device"] = {{"id", "dev"}, {"name", "Kobo <&> 阅读器"}};
  record["empty"] = OrderedJson::object();
  record["list"] = {1, "a\n\x1b\"\\"};
  record["none"] = OrderedJson::array();

  EXPECT_EQ(CompactJSON(record),
            R"({"state":"ready","active":false,"device":{"id":"dev","name":"Kobo <&> 阅读器"},)"
            R"("empty":{},"list":[1,"a\n\u001b\"\\"],"none":[]})");
  EXPECT_EQ(IndentedJSON(record), R"({
  "state": "ready",
  "active": false,
  "device": {
    "id": "dev",
    "name": "Kobo <&> 阅读器"
  },
  "empty": {},
  "list": [
    1,
    "a\n\u001b\"\\"
  ],
  "none": []
})");

  // Maps come out with sorted keys; invalid UTF-8 is replaced rather than thrown.
  Json map;
  map["b"] = 1;
  map["a"] = "x\xff";
  // For Json the keys sort to a before b, and the invalid byte becomes the three-byte UTF-8
  // encoding of U+FFFD.
  EXPECT_EQ(CompactJSON(map), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
}

}  // namespace
}  // namespace inkrelay::base
