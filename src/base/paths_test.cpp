/*
 * Table-driven tests pin the lexical path helpers to exact outputs, including the nullopt refusals
 * of RelPath and the false answers of pathContains. Each table row runs under SCOPED_TRACE, so a
 * failing expectation names the input that caused it. The cases only compare returned strings,
 * optionals and booleans, so they do not depend on what exists on disk.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace inkrelay::base {
namespace {

// One input and its expected output, shared by the CleanPath, DirPath and BasePath tables.
struct PathCase {
  std::string_view in;
  std::string_view want;
};

// The rows trace how ".." is resolved. In "abc/def/../../.." the first two ".." cancel def and
// abc, and the third has nothing left to cancel in a relative path, so ".." stays. In "/.." the
// root absorbs it and "/" remains. Names that only contain dots, such as "..x" or "x..", are left
// alone.
TEST(CleanPathTest, MatchesLexicalCleaning) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/", "/"},
      {"//abc//", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"/..", "/"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/..x/.x/x..", "a/..x/.x/x.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// Both arguments are cleaned before comparing, which is why "./a/b" against "a/b/." gives ".".
// Elements are compared whole, so "ab/cd" to "ab/cde" climbs out with "../cde" rather than
// treating "cd" as a prefix. A base that keeps ".." after cleaning, or mixing absolute and
// relative paths, must give nullopt.
TEST(RelPathTest, RelativeOrRefused) {
  struct Case {
    std::string_view base, target;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"./a/b", "a/b/.", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/", "/x", "x"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", std::nullopt},
      {"..", "a", std::nullopt},
      {"../..", "..", std::nullopt},
      {"a", "/a", std::nullopt},
      {"/a", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " -> " + std::string(c.target));
    EXPECT_EQ(RelPath(c.base, c.target), c.want);
  }
}

// Join drops empty elements and cleans the result, so "/a" + "../../b" gives "/b", and a leading
// slash on the second element does not restart from the root ("a" + "/b" is "a/b").
TEST(JoinDirBaseTest, Lexical) {
  struct JoinCase {
    std::string_view a, b, want;
  };
  const JoinCase joins[] = {
      {"a", "b", "a/b"},  {"a/", "b", "a/b"},
      {"", "b", "b"},     {"a", "", "a"},
      {"", "", ""},       {"/a", "../../b", "/b"},
      {"a", "/b", "a/b"}, {"/staging", "x.epub", "/staging/x.epub"},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE(std::string(c.a) + " + " + std::string(c.b));
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }

  // Dir removes the last element and cleans what remains, so the ".." in "a/b/c/.." is the removed
  // element and does not cancel "c".
  const PathCase dirs[] = {
      {"", "."},
      {".", "."},
      {"/.", "/"},
      {"/", "/"},
      {"////", "/"},
      {"/foo", "/"},
      {"x/", "x"},
      {"abc", "."},
      {"abc/def", "abc"},
      {"a/b/c/..", "a/b/c"},
      {"/a/b/c/", "/a/b/c"},
  };
  for (const auto& c : dirs) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DirPath(c.in), c.want);
  }

  // Base strips trailing slashes before taking the last element; a path of only slashes gives "/"
  // and an empty path gives ".".
  const PathCase bases[] = {
      {"", "."},   {".", "."},     {"/.", "."},        {"/", "/"},       {"////", "/"},
      {"x/", "x"}, {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.x/", "c.x"},
  };
  for (const auto& c : bases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BasePath(c.in), c.want);
  }
}

// Both sides are cleaned before containment is decided, so "/mnt/books/../books/x" is inside
// "/mnt/books" while "/mnt/books/../other" is not. A relative path with leftover ".." cannot be
// placed and is never contained.
TEST(PathContainsTest, LexicalContainment) {
  struct Case {
    std::string_view parent, child;
    bool want;
  };
  const Case cases[] = {
      {"/mnt/books", "/mnt/books", true},
      {"/mnt/books/", "/mnt/books/a/b/", true},
      {"/mnt/books", "/mnt/books/..x", true},  // a name that merely begins with two dots
      {"/mnt/books", "/mnt/books/../books/x", true},
      {"/", "/anything", true},
      {"/mnt/books", "/mnt/book", false},
      {"/mnt/books", "/mnt/booksx", false},  // a prefix of the text is not a parent
      {"/mnt/books", "/mnt", false},
      {"/mnt/books", "/mnt/books/../other", false},
      {"/mnt/books", "books", false},  // one absolute, one relative
      {".", "..", false},
      {"..", ".", false},  // cannot be decided lexically
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " contains " + std::string(c.child));
    EXPECT_EQ(pathContains(c.parent, c.child), c.want);
  }
}

// The first two calls swap the same pair to show the check is symmetric; a trailing slash does not
// matter, and "/a/bc" shows that sharing leading text is not overlap.
TEST(DirectoriesOverlapTest, EitherWayRound) {
  EXPECT_TRUE(directoriesOverlap("/mnt/onboard/Books", "/mnt/onboard/Books/staging"));
  EXPECT_TRUE(directoriesOverlap("/mnt/onboard/Books/staging", "/mnt/onboard/Books"));
  EXPECT_TRUE(directoriesOverlap("/a/b/", "/a/b"));
  EXPECT_FALSE(directoriesOverlap("/mnt/onboard/Books", "/mnt/onboard/.adds/staging"));
  EXPECT_FALSE(directoriesOverlap("/a/b", "/a/bc"));
}

}  // namespace
}  // namespace inkrelay::base
