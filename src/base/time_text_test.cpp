/*
 * Table tests hold the duration and RFC 3339 routines to Go-compatible text, exact error messages
 * and the int64 extremes, and check that formatting and parsing round-trip. At builds instants
 * from epoch seconds plus nanoseconds.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace inkrelay::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

TEST(DurationTest, ParsesGoSyntax) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // The last three rows sit at the edges: 2^63 - 1 and -2^63 nanoseconds, written in one unit and
  // split over hours, minutes and seconds.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"1h30m", 90min},
      {"1h15m30.918273645s", 1h + 15min + 30s + 918273645ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.004s", 1004ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"0.3333333333333333333h", 20min},
      {"0.100000000000000000000h", 6min},  // digits past what fits add no precision
      {"9223372036854775807ns", nanoseconds::max()},
      {"-9223372036854775808ns", nanoseconds::min()},
      {"2562047h47m16.854775807s", nanoseconds::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DurationTest, RejectsWithGoErrors) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The rows separate the three messages: invalid for empty, unit-only or overflowing input,
  // missing unit when digits end the text, and unknown unit when the run of non-digits is not in
  // the table.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1m1x", R"(time: unknown unit "x" in duration "1m1x")"},
      {"1\xe2\x80\x8bs", R"(time: unknown unit "\xe2\x80\x8bs" in duration "1\xe2\x80\x8bs")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"2562047h48m", R"(time: invalid duration "2562047h48m")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value());
    // Compares the whole message, so both wording and the quoting of the input are fixed.
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(DurationTest, FormatsLikeGoAndRoundTrips) {
  struct Case {
    nanoseconds in;
    std::string_view want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {500ms, "500ms"},
      {2200us, "2.2ms"},
      {5s, "5s"},
      {75s, "1m15s"},
      {1min, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 500ms, "1h0m0.5s"},
      {-90min, "-1h30m0s"},
      {-1ns, "-1ns"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
    // Every formatted value must parse back to the same count, including the minimum, whose
    // magnitude has no positive int64.
    auto back = ParseDuration(FormatDuration(c.in));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.in);
  }
}

// Adds the parts before converting to the clock's duration, so At(-1, 250'000'000) is 0.75 s
// before the epoch, not 1.25 s.
system_clock::time_point At(std::int64_t seconds, std::int64_t nanos = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + nanoseconds(nanos)));
}


TEST(RFC3339Test, FormatsUTCWithTrimmedFraction) {
  struct Case {
    system_clock::time_point in;
    std::string_view want;
  };
  const Case cases[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(1767225600), "2026-01-01T00:00:00Z"},
      {At(1767225600, 500'000'000), "2026-01-01T00:00:00.5Z"},
      {At(1767225600, 120'000), "2026-01-01T00:00:00.00012Z"},
      {At(1767225600, 1), "2026-01-01T00:00:00.000000001Z"},
      {At(951782400 + 86399), "2000-02-29T23:59:59Z"},
      {At(-1, 250'000'000), "1969-12-31T23:59:59.25Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339(c.in), c.want);
    // Each expected text must parse back to the same instant, so format and parse agree on
    // fractions and pre-epoch times.
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(RFC3339Test, ParsesOffsetsAndFractionsToTheSameInstant) {
  struct Case {
    std::string_view in;
    system_clock::time_point want;
  };
  // Different offsets, including -00:00, name the same instant, and digits past the nanosecond are
  // dropped.
  const Case cases[] = {
      {"2026-01-01T08:00:00+08:00", At(1767225600)},
      {"2025-12-31T19:30:00-04:30", At(1767225600)},
      {"2026-01-01T00:00:00-00:00", At(1767225600)},
      {"2026-01-01T00:00:00.123456789123Z", At(1767225600, 123'456'789)},
      {"2026-01-01T00:00:00.1+00:00", At(1767225600, 100'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RFC3339Test, RejectsMalformedTimes) {
  // Each row breaks one rule: length, separators, field ranges, leap year, fraction form, zone
  // form, or the clock's range.
  for (std::string_view bad : {
           "", "2026-01-01",
           "2026-01-01T00:00:00",   // no zone
           "2026-01-01 00:00:00Z",  // space for T
           "2026-01-01t00:00:00z",  // lower case
           "2026-02-29T00:00:00Z",  // not a leap year
           "2026-13-01T00:00:00Z", "2026-01-01T24:00:00Z",
           "2026-01-01T00:00:60Z",  // leap second
           "2026-01-01T0:00:00Z",
           "2026-01-01T00:00:00,5Z",  // comma fraction
           "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00+24:00", "2026-01-01T00:00:00+0800",
           "2026-01-01T00:00:00Z ", "+026-01-01T00:00:00Z",
           "9999-01-01T00:00:00Z",  // beyond the clock's range
       }) {
    SCOPED_TRACE(bad);
    auto got = ParseRFC3339(bad);
    ASSERT_FALSE(got.has_value());
    // Only checks that the message quotes the input as Quote would, not the exact reason.
    EXPECT_NE(got.error().text().find(Quote(bad)), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace inkrelay::base
