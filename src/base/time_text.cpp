/*
 * Converts durations and instants to and from text in Go's formats. Duration parsing builds an
 * unsigned nanosecond magnitude capped at 2^63 and applies the sign last, so both ends of the
 * int64 range survive. leadingInt and leadingFraction consume digits from a view they shorten in
 * place, prependFraction and prependInt build output from the right, and fixedField checks the
 * fixed-width fields of an RFC 3339 text.
 */
#include "base/time_text.h"

#include "base/text.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace inkrelay::base {
namespace {

// The quoting of the duration parser's own errors: every byte outside
// printable ASCII becomes \xNN.
std::string quoteBytes(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Works byte by byte, not by character, so multi-byte UTF-8 in a unit shows as one escape per
    // byte, unlike Quote.
    if (b >= 0x80 || b < ' ') {
      out += fmt::format("\\x{:02x}", b);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;

// Exact, case-sensitive match against the table; 0 means unknown, which no real unit can be, so
// callers treat it as failure.
uint64_t unitValue(std::string_view unit) {
  struct Unit {
    std::string_view name;
    uint64_t value;
  };
  static constexpr Unit kUnits[] = {
      {"ns", kNanosecond},
      {"us", kMicrosecond},
      {"\u00b5s", kMicrosecond},  // micro sign
      {"\u03bcs", kMicrosecond},  // Greek small letter mu
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  };
  for (const Unit& u : kUnits) {
    if (u.name == unit) return u.value;
  }
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes the leading digits of s; false when the value passes 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Checking before the multiply keeps x * 10 inside uint64, and the second check catches the
    // added digit; exactly 2^63 is allowed so that the most negative duration can still parse.
    if (x > kTwoTo63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTwoTo63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the leading digits of a fraction; digits beyond what fits only
// stop adding precision.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    // Past the overflow point digits are still consumed but ignored, and since scale grows only
    // with kept digits, x / scale stays the truncated fraction: for 0.1 followed by twenty zeros,
    // x stops at 10^18 with scale 10^19.
    if (overflow) continue;
    if (x > (kTwoTo63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTwoTo63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes v / 10^prec's fraction in front of `out` without trailing zeros (and
// without the point when it is zero); returns v / 10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  // Walks the prec lowest digits from the least significant; once a nonzero digit appears every
  // higher one is kept, so only trailing zeros drop. For v = 120000 and prec 9 it writes .00012
  // and returns 0.
  bool print = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

bool isLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// month must be 1 to 12, since it indexes the table directly.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// Parses a fixed-width decimal field; -1 when it is not all digits or lies
// outside [min, max].
int fixedField(std::string_view s, int min, int max) {
  int x = 0;
  for (const char c : s) {
    if (!isDigit(c)) return -1;
    x = x * 10 + (c - '0');
  }
  return x < min || x > max ? -1 : x;
}

Error badTime(std::string_view s, std::string_view why) {
  return Error::Text(fmt::format("parsing time {}: {}", Quote(s), why));
}


}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  // Every error quotes the whole original text, so orig is kept before s is consumed.
  auto invalid = [&] { return Fail(Error::Text("time: invalid duration " + quoteBytes(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t d = 0;
  while (!s.empty()) {
    // Each segment is a number then a unit; one that starts with anything else, such as "s" alone,
    // is an invalid duration rather than a missing unit.
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    const size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    // pre and post record whether digits came before and after the point, so "1.s" and ".5s" pass
    // while ".s" does not.
    const bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t fracBefore = s.size();
      leadingFraction(s, f, scale);
      post = fracBefore != s.size();
    }
    if (!pre && !post) return invalid();

    // The unit runs to the next point or digit, so in "1h5" the trailing 5 starts a segment with
    // an empty unit, and in "1 s" the space becomes part of the unit.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) {
      return Fail(Error::Text("time: missing unit in duration " + quoteBytes(orig)));
    }
    const std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = unitValue(name);
    if (unit == 0) {
      return Fail(Error::Text("time: unknown unit " + quoteBytes(name) + " in duration " +
                              quoteBytes(orig)));
    }
    // Dividing first keeps the product from overflowing; v * unit may reach 2^63 but not pass it.
    if (v > kTwoTo63 / unit) return invalid();
    // For "-1.5h": v = 1 becomes 3600e9 here, then the fraction adds 5 * (3600e9 / 10) = 1800e9,
    // giving 90 minutes before the sign.
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwoTo63) return invalid();
    }
    d += v;
    // The running total is checked after each segment, so "2562047h48m" fails once its minutes
    // push it past 2^63.
    if (d > kTwoTo63) return invalid();
  }
  // Negating in unsigned arithmetic maps 2^63 to int64's minimum; only positive results need the
  // tighter 2^63 - 1 bound below.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  if (d > kTwoTo63 - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  // Negating after the cast lets the minimum, whose magnitude has no positive int64, be held as
  // 2^63.
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = 0 - u;

  std::string out;
  if (u < kSecond) {
    // Below a second the largest fitting small unit reads best: 1.2ms.
    if (u == 0) return "0s";
    int prec = 0;
    // The thresholds choose the unit and how many digits are fraction: 1500ns falls in
    // microseconds with prec 3 and prints as 1.5µs.
    if (u < kMicrosecond) {
      out = "ns";
    } else if (u < kMillisecond) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    // From a second up, output grows right to left: seconds, then minutes and hours only while a
    // higher part remains, so 75s gives 15s then 1m15s, and a whole hour still prints 0m0s.
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring to whole days keeps the time of day non-negative before the epoch: a quarter second
  // before it becomes the previous day at 23:59:59.75.
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto days = floor<std::chrono::days>(ns);
  const year_month_day ymd{sys_days{days}};
  const hh_mm_ss<nanoseconds> time{ns - days};
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  time.hours().count(), time.minutes().count(), time.seconds().count());
  std::string fraction;
  prependFraction(fraction, static_cast<uint64_t>(time.subseconds().count()), 9);
  return out + fraction + "Z";
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  constexpr std::string_view kDateTime = "2006-01-02T15:04:05";
  // This minimum length makes the fixed-position reads below safe.
  if (s.size() < kDateTime.size()) return Fail(badTime(s, "not RFC 3339"));
  const int year = fixedField(s.substr(0, 4), 0, 9999);
  const int month = fixedField(s.substr(5, 2), 1, 12);
  // The day's upper bound needs a valid month and year, so the day is skipped when either failed;
  // daysIn applies the leap-year rule, rejecting February 29 in a common year.
  const int day = month < 0 || year < 0 ? -1 : fixedField(s.substr(8, 2), 1, daysIn(month, year));
  const int hour = fixedField(s.substr(11, 2), 0, 23);
  const int minute = fixedField(s.substr(14, 2), 0, 59);
  const int second = fixedField(s.substr(17, 2), 0, 59);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' ||
      s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return Fail(badTime(s, "not RFC 3339"));
  }
  std::string_view rest = s.substr(kDateTime.size());

  int64_t nanos = 0;
  // A point must be followed by a digit to start a fraction; otherwise it stays in rest and fails
  // the zone check.
  if (rest.size() >= 2 && rest[0] == '.' && isDigit(rest[1])) {
    size_t n = 1;
    int64_t scale = 100'000'000;
    for (; n < rest.size() && isDigit(rest[n]); ++n) {
      // Digits past the nanosecond are dropped, not rounded.
      nanos += (rest[n] - '0') * scale;
      scale /= 10;
    }
    rest.remove_prefix(n);
  }

  int64_t offsetSeconds = 0;
  // Only an upper-case Z or an exact ±hh:mm suffix is accepted, so trailing text or an offset
  // without a colon fails here.
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
      return Fail(badTime(s, "not RFC 3339"));
    }
    const int offsetHours = fixedField(rest.substr(1, 2), 0, 23);
    const int offsetMinutes = fixedField(rest.substr(4, 2), 0, 59);
    if (offsetHours < 0 || offsetMinutes < 0) return Fail(badTime(s, "not RFC 3339"));
    // The offset is subtracted to reach UTC: +08:00 gives 28800 seconds, so 08:00 local is 00:00
    // UTC.
    offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60;
    if (rest[0] == '-') offsetSeconds = -offsetSeconds;
  }

  const sys_days date{
      year_month_day{std::chrono::year{year}, std::chrono::month(month), std::chrono::day(day)}};
  const int64_t seconds = static_cast<int64_t>(date.time_since_epoch().count()) * 86400 +
                          hour * 3600 + minute * 60 + second - offsetSeconds;
  using Rep = system_clock::duration::rep;
  constexpr Rep kPerSecond = duration_cast<system_clock::duration>(1s).count();
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  constexpr Rep kMin = std::numeric_limits<Rep>::min();
  // The clock holds only a few centuries around 1970.
  if (seconds > (kMax - kPerSecond) / kPerSecond || seconds < kMin / kPerSecond + 1) {
    return Fail(badTime(s, "out of range"));
  }
  const auto since = system_clock::duration(seconds * kPerSecond) +
                     duration_cast<system_clock::duration>(nanoseconds(nanos));
  return system_clock::time_point(since);
}

}  // namespace inkrelay::base
