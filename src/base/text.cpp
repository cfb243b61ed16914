/*
 * Implements Go-style text helpers: quoting strings for messages, UTF-8 validation, duration
 * parsing and formatting, RFC 3339 timestamps, whitespace trimming and splitting. Quote and
 * ValidUTF8 share decodeRune, which reports each malformed byte as a one-byte error so it can be
 * escaped as \xNN. ParseDuration reads an optional sign and then number-unit pairs, summing
 * unsigned nanoseconds with overflow checks against 2^63. FormatDuration builds its text right to
 * left by prepending digits and unit letters. ParseRFC3339 checks the date-time at fixed character
 * positions and then reads an optional fraction and a Z or ±hh:mm offset; FormatRFC3339 always
 * writes UTC ending in Z.
 */
#include "base/text.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace inkrelay::base {
namespace {

// The Unicode replacement character. decodeRune returns it with width 1 for bad input, which lets
// isInvalid tell bad input apart from a correctly encoded U+FFFD, whose width is 3.
constexpr char32_t kRuneError = 0xFFFD;
// Indexed by a 4-bit nibble in appendHex.
constexpr char kLowerHex[] = "0123456789abcdef";

// A decoded code point and the number of input bytes it took.
struct Rune {
  char32_t value;
  size_t width;
};

// Decodes the rune at the start of a non-empty s. Invalid, truncated, overlong
// and surrogate encodings give kRuneError with width 1, so that every bad byte
// is seen (and escaped) on its own.
Rune decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t width = 0;
  char32_t rune = 0;
  char32_t min = 0;
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only begin overlong two-byte forms,
  // and 0xF5 and above would exceed U+10FFFF. For example, C3 A9 gives rune 0x03, then (0x03 << 6)
  // | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return {kRuneError, 1};
  }
  // A sequence cut short by the end of the string rejects only its lead byte.
  if (s.size() < width) return {kRuneError, 1};
  for (size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Each continuation byte must have the form 10xxxxxx. On failure only the lead byte is
    // consumed, so the following byte is decoded again from scratch.
    if ((b & 0xC0) != 0x80) return {kRuneError, 1};
    rune = (rune << 6) | (b & 0x3F);
  }
  // The per-width minimum rejects overlong forms; for example, E0 80 80 decodes to 0, which is
  // below 0x800. Surrogate code points are not valid in UTF-8.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {kRuneError, 1};
  return {rune, width};
}

bool isInvalid(Rune r) { return r.value == kRuneError && r.width == 1; }

// Both bounds are inclusive.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Printable runes: letters, marks, numbers, punctuation and symbols (Unicode
// 14.0 general categories L, M, N, P, S) and the ASCII space. Other spaces,
// format and private-use characters are escaped, which keeps invisible text
// visible in logs and error messages.
constexpr RuneRange kPrintable[] = {
    {0x20, 0x7e},       {0xa1, 0xac},       {0xae, 0x377},      {0x37a, 0x37f},
    {0x384, 0x38a},     {0x38c, 0x38c},     {0x38e, 0x3a1},     {0x3a3, 0x52f},
    {0x531, 0x556},     {0x559, 0x58a},     {0x58d, 0x58f},     {0x591, 0x5c7},
    {0x5d0, 0x5ea},     {0x5ef, 0x5f4},     {0x606, 0x61b},     {0x61d, 0x6dc},
    {0x6de, 0x70d},     {0x710, 0x74a},     {0x74d, 0x7b1},     {0x7c0, 0x7fa},
    {0x7fd, 0x82d},     {0x830, 0x83e},     {0x840, 0x85b},     {0x85e, 0x85e},
    {0x860, 0x86a},     {0x870, 0x88e},     {0x898, 0x8e1},     {0x8e3, 0x983},
    {0x985, 0x98c},     {0x98f, 0x990},     {0x993, 0x9a8},     {0x9aa, 0x9b0},
    {0x9b2, 0x9b2},     {0x9b6, 0x9b9},     {0x9bc, 0x9c4},     {0x9c7, 0x9c8},
    {0x9cb, 0x9ce},     {0x9d7, 0x9d7},     {0x9dc, 0x9dd},     {0x9df, 0x9e3},
    {0x9e6, 0x9fe},     {0xa01, 0xa03},     {0xa05, 0xa0a},     {0xa0f, 0xa10},
    {0xa13, 0xa28},     {0xa2a, 0xa30},     {0xa32, 0xa33},     {0xa35, 0xa36},
    {0xa38, 0xa39},     {0xa3c, 0xa3c},     {0xa3e, 0xa42},     {0xa47, 0xa48},
    {0xa4b, 0xa4d},     {0xa51, 0xa51},     {0xa59, 0xa5c},     {0xa5e, 0xa5e},
    {0xa66, 0xa76},     {0xa81, 0xa83},     {0xa85, 0xa8d},     {0xa8f, 0xa91},
    {0xa93, 0xaa8},     {0xaaa, 0xab0},     {0xab2, 0xab3},     {0xab5, 0xab9},
    {0xabc, 0xac5},     {0xac7, 0xac9},     {0xacb, 0xacd},     {0xad0, 0xad0},
    {0xae0, 0xae3},     {0xae6, 0xaf1},     {0xaf9, 0xaff},     {0xb01, 0xb03},
    {0xb05, 0xb0c},     {0xb0f, 0xb10},     {0xb13, 0xb28},     {0xb2a, 0xb30},
    {0xb32, 0xb33},     {0xb35, 0xb39},     {0xb3c, 0xb44},     {0xb47, 0xb48},
    {0xb4b, 0xb4d},     {0xb55, 0xb57},     {0xb5c, 0xb5d},     {0xb5f, 0xb63},
    {0xb66, 0xb77},     {0xb82, 0xb83},     {0xb85, 0xb8a},     {0xb8e, 0xb90},
    {0xb92, 0xb95},     {0xb99, 0xb9a},     {0xb9c, 0xb9c},     {0xb9e, 0xb9f},
    {0xba3, 0xba4},     {0xba8, 0xbaa},     {0xbae, 0xbb9},     {0xbbe, 0xbc2},
    {0xbc6, 0xbc8},     {0xbca, 0xbcd},     {0xbd0, 0xbd0},     {0xbd7, 0xbd7},
    {0xbe6, 0xbfa},     {0xc00, 0xc0c},     {0xc0e, 0xc10},     {0xc12, 0xc28},
    {0xc2a, 0xc39},     {0xc3c, 0xc44},     {0xc46, 0xc48},     {0xc4a, 0xc4d},
    {0xc55, 0xc56},     {0xc58, 0xc5a},     {0xc5d, 0xc5d},     {0xc60, 0xc63},
    {0xc66, 0xc6f},     {0xc77, 0xc8c},     {0xc8e, 0xc90},     {0xc92, 0xca8},
    {0xcaa, 0xcb3},     {0xcb5, 0xcb9},     {0xcbc, 0xcc4},     {0xcc6, 0xcc8},
    {0xcca, 0xccd},     {0xcd5, 0xcd6},     {0xcdd, 0xcde},     {0xce0, 0xce3},
    {0xce6, 0xcef},     {0xcf1, 0xcf2},     {0xd00, 0xd0c},     {0xd0e, 0xd10},
    {0xd12, 0xd44},     {0xd46, 0xd48},     {0xd4a, 0xd4f},     {0xd54, 0xd63},
    {0xd66, 0xd7f},     {0xd81, 0xd83},     {0xd85, 0xd96},     {0xd9a, 0xdb1},
    {0xdb3, 0xdbb},     {0xdbd, 0xdbd},     {0xdc0, 0xdc6},     {0xdca, 0xdca},
    {0xdcf, 0xdd4},     {0xdd6, 0xdd6},     {0xdd8, 0xddf},     {0xde6, 0xdef},
    {0xdf2, 0xdf4},     {0xe01, 0xe3a},     {0xe3f, 0xe5b},     {0xe81, 0xe82},
    {0xe84, 0xe84},     {0xe86, 0xe8a},     {0xe8c, 0xea3},     {0xea5, 0xea5},
    {0xea7, 0xebd},     {0xec0, 0xec4},     {0xec6, 0xec6},     {0xec8, 0xecd},
    {0xed0, 0xed9},     {0xedc, 0xedf},     {0xf00, 0xf47},     {0xf49, 0xf6c},
    {0xf71, 0xf97},     {0xf99, 0xfbc},     {0xfbe, 0xfcc},     {0xfce, 0xfda},
    {0x1000, 0x10c5},   {0x10c7, 0x10c7},   {0x10cd, 0x10cd},   {0x10d0, 0x1248},
    {0x124a, 0x124d},   {0x1250, 0x1256},   {0x1258, 0x1258},   {0x125a, 0x125d},
    {0x1260, 0x1288},   {0x128a, 0x128d},   {0x1290, 0x12b0},   {0x12b2, 0x12b5},
    {0x12b8, 0x12be},   {0x12c0, 0x12c0},   {0x12c2, 0x12c5},   {0x12c8, 0x12d6},
    {0x12d8, 0x1310},   {0x1312, 0x1315},   {0x1318, 0x135a},   {0x135d, 0x137c},
    {0x1380, 0x1399},   {0x13a0, 0x13f5},   {0x13f8, 0x13fd},   {0x1400, 0x167f},
    {0x1681, 0x169c},   {0x16a0, 0x16f8},   {0x1700, 0x1715},   {0x171f, 0x1736},
    {0x1740, 0x1753},   {0x1760, 0x176c},   {0x176e, 0x1770},   {0x1772, 0x1773},
    {0x1780, 0x17dd},   {0x17e0, 0x17e9},   {0x17f0, 0x17f9},   {0x1800, 0x180d},
    {0x180f, 0x1819},   {0x1820, 0x1878},   {0x1880, 0x18aa},   {0x18b0, 0x18f5},
    {0x1900, 0x191e},   {0x1920, 0x192b},   {0x1930, 0x193b},   {0x1940, 0x1940},
    {0x1944, 0x196d},   {0x1970, 0x1974},   {0x1980, 0x19ab},   {0x19b0, 0x19c9},
    {0x19d0, 0x19da},   {0x19de, 0x1a1b},   {0x1a1e, 0x1a5e},   {0x1a60, 0x1a7c},
    {0x1a7f, 0x1a89},   {0x1a90, 0x1a99},   {0x1aa0, 0x1aad},   {0x1ab0, 0x1ace},
    {0x1b00, 0x1b4c},   {0x1b50, 0x1b7e},   {0x1b80, 0x1bf3},   {0x1bfc, 0x1c37},
    {0x1c3b, 0x1c49},   {0x1c4d, 0x1c88},   {0x1c90, 0x1cba},   {0x1cbd, 0x1cc7},
    {0x1cd0, 0x1cfa},   {0x1d00, 0x1f15},   {0x1f18, 0x1f1d},   {0x1f20, 0x1f45},
    {0x1f48, 0x1f4d},   {0x1f50, 0x1f57},   {0x1f59, 0x1f59},   {0x1f5b, 0x1f5b},
    {0x1f5d, 0x1f5d},   {0x1f5f, 0x1f7d},   {0x1f80, 0x1fb4},   {0x1fb6, 0x1fc4},
    {0x1fc6, 0x1fd3},   {0x1fd6, 0x1fdb},   {0x1fdd, 0x1fef},   {0x1ff2, 0x1ff4},
    {0x1ff6, 0x1ffe},   {0x2010, 0x2027},   {0x2030, 0x205e},   {0x2070, 0x2071},
    {0x2074, 0x208e},   {0x2090, 0x209c},   {0x20a0, 0x20c0},   {0x20d0, 0x20f0},
    {0x2100, 0x218b},   {0x2190, 0x2426},   {0x2440, 0x244a},   {0x2460, 0x2b73},
    {0x2b76, 0x2b95},   {0x2b97, 0x2cf3},   {0x2cf9, 0x2d25},   {0x2d27, 0x2d27},
    {0x2d2d, 0x2d2d},   {0x2d30, 0x2d67},   {0x2d6f, 0x2d70},   {0x2d7f, 0x2d96},
    {0x2da0, 0x2da6},   {0x2da8, 0x2dae},   {0x2db0, 0x2db6},   {0x2db8, 0x2dbe},
    {0x2dc0, 0x2dc6},   {0x2dc8, 0x2dce},   {0x2dd0, 0x2dd6},   {0x2dd8, 0x2dde},
    {0x2de0, 0x2e5d},   {0x2e80, 0x2e99},   {0x2e9b, 0x2ef3},   {0x2f00, 0x2fd5},
    {0x2ff0, 0x2ffb},   {0x3001, 0x303f},   {0x3041, 0x3096},   {0x3099, 0x30ff},
    {0x3105, 0x312f},   {0x3131, 0x318e},   {0x3190, 0x31e3},   {0x31f0, 0x321e},
    {0x3220, 0xa48c},   {0xa490, 0xa4c6},   {0xa4d0, 0xa62b},   {0xa640, 0xa6f7},
    {0xa700, 0xa7ca},   {0xa7d0, 0xa7d1},   {0xa7d3, 0xa7d3},   {0xa7d5, 0xa7d9},
    {0xa7f2, 0xa82c},   {0xa830, 0xa839},   {0xa840, 0xa877},   {0xa880, 0xa8c5},
    {0xa8ce, 0xa8d9},   {0xa8e0, 0xa953},   {0xa95f, 0xa97c},   {0xa980, 0xa9cd},
    {0xa9cf, 0xa9d9},   {0xa9de, 0xa9fe},   {0xaa00, 0xaa36},   {0xaa40, 0xaa4d},
    {0xaa50, 0xaa59},   {0xaa5c, 0xaac2},   {0xaadb, 0xaaf6},   {0xab01, 0xab06},
    {0xab09, 0xab0e},   {0xab11, 0xab16},   {0xab20, 0xab26},   {0xab28, 0xab2e},
    {0xab30, 0xab6b},   {0xab70, 0xabed},   {0xabf0, 0xabf9},   {0xac00, 0xd7a3},
    {0xd7b0, 0xd7c6},   {0xd7cb, 0xd7fb},   {0xf900, 0xfa6d},   {0xfa70, 0xfad9},
    {0xfb00, 0xfb06},   {0xfb13, 0xfb17},   {0xfb1d, 0xfb36},   {0xfb38, 0xfb3c},
    {0xfb3e, 0xfb3e},   {0xfb40, 0xfb41},   {0xfb43, 0xfb44},   {0xfb46, 0xfbc2},
    {0xfbd3, 0xfd8f},   {0xfd92, 0xfdc7},   {0xfdcf, 0xfdcf},   {0xfdf0, 0xfe19},
    {0xfe20, 0xfe52},   {0xfe54, 0xfe66},   {0xfe68, 0xfe6b},   {0xfe70, 0xfe74},
    {0xfe76, 0xfefc},   {0xff01, 0xffbe},   {0xffc2, 0xffc7},   {0xffca, 0xffcf},
    {0xffd2, 0xffd7},   {0xffda, 0xffdc},   {0xffe0, 0xffe6},   {0xffe8, 0xffee},
    {0xfffc, 0xfffd},   {0x10000, 0x1000b}, {0x1000d, 0x10026}, {0x10028, 0x1003a},
    {0x1003c, 0x1003d}, {0x1003f, 0x1004d}, {0x10050, 0x1005d}, {0x10080, 0x100fa},
    {0x10100, 0x10102}, {0x10107, 0x10133}, {0x10137, 0x1018e}, {0x10190, 0x1019c},
    {0x101a0, 0x101a0}, {0x101d0, 0x101fd}, {0x10280, 0x1029c}, {0x102a0, 0x102d0},
    {0x102e0, 0x102fb}, {0x10300, 0x10323}, {0x1032d, 0x1034a}, {0x10350, 0x1037a},
    {0x10380, 0x1039d}, {0x1039f, 0x103c3}, {0x103c8, 0x103d5}, {0x10400, 0x1049d},
    {0x104a0, 0x104a9}, {0x104b0, 0x104d3}, {0x104d8, 0x104fb}, {0x10500, 0x10527},
    {0x10530, 0x10563}, {0x1056f, 0x1057a}, {0x1057c, 0x1058a}, {0x1058c, 0x10592},
    {0x10594, 0x10595}, {0x10597, 0x105a1}, {0x105a3, 0x105b1}, {0x105b3, 0x105b9},
    {0x105bb, 0x105bc}, {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767},
    {0x10780, 0x10785}, {0x10787, 0x107b0}, {0x107b2, 0x107ba}, {0x10800, 0x10805},
    {0x10808, 0x10808}, {0x1080a, 0x10835}, {0x10837, 0x10838}, {0x1083c, 0x1083c},
    {0x1083f, 0x10855}, {0x10857, 0x1089e}, {0x108a7, 0x108af}, {0x108e0, 0x108f2},
    {0x108f4, 0x108f5}, {0x108fb, 0x1091b}, {0x1091f, 0x10939}, {0x1093f, 0x1093f},
    {0x10980, 0x109b7}, {0x109bc, 0x109cf}, {0x109d2, 0x10a03}, {0x10a05, 0x10a06},
    {0x10a0c, 0x10a13}, {0x10a15, 0x10a17}, {0x10a19, 0x10a35}, {0x10a38, 0x10a3a},
    {0x10a3f, 0x10a48}, {0x10a50, 0x10a58}, {0x10a60, 0x10a9f}, {0x10ac0, 0x10ae6},
    {0x10aeb, 0x10af6}, {0x10b00, 0x10b35}, {0x10b39, 0x10b55}, {0x10b58, 0x10b72},
    {0x10b78, 0x10b91}, {0x10b99, 0x10b9c}, {0x10ba9, 0x10baf}, {0x10c00, 0x10c48},
    {0x10c80, 0x10cb2}, {0x10cc0, 0x10cf2}, {0x10cfa, 0x10d27}, {0x10d30, 0x10d39},
    {0x10e60, 0x10e7e}, {0x10e80, 0x10ea9}, {0x10eab, 0x10ead}, {0x10eb0, 0x10eb1},
    {0x10f00, 0x10f27}, {0x10f30, 0x10f59}, {0x10f70, 0x10f89}, {0x10fb0, 0x10fcb},
    {0x10fe0, 0x10ff6}, {0x11000, 0x1104d}, {0x11052, 0x11075}, {0x1107f, 0x110bc},
    {0x110be, 0x110c2}, {0x110d0, 0x110e8}, {0x110f0, 0x110f9}, {0x11100, 0x11134},
    {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111df}, {0x111e1, 0x111f4},
    {0x11200, 0x11211}, {0x11213, 0x1123e}, {0x11280, 0x11286}, {0x11288, 0x11288},
    {0x1128a, 0x1128d}, {0x1128f, 0x1129d}, {0x1129f, 0x112a9}, {0x112b0, 0x112ea},
    {0x112f0, 0x112f9}, {0x11300, 0x11303}, {0x11305, 0x1130c}, {0x1130f, 0x11310},
    {0x11313, 0x11328}, {0x1132a, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339},
    {0x1133b, 0x11344}, {0x11347, 0x11348}, {0x1134b, 0x1134d}, {0x11350, 0x11350},
    {0x11357, 0x11357}, {0x1135d, 0x11363}, {0x11366, 0x1136c}, {0x11370, 0x11374},
    {0x11400, 0x1145b}, {0x1145d, 0x11461}, {0x11480, 0x114c7}, {0x114d0, 0x114d9},
    {0x11580, 0x115b5}, {0x115b8, 0x115dd}, {0x11600, 0x11644}, {0x11650, 0x11659},
    {0x11660, 0x1166c}, {0x11680, 0x116b9}, {0x116c0, 0x116c9}, {0x11700, 0x1171a},
    {0x1171d, 0x1172b}, {0x11730, 0x11746}, {0x11800, 0x1183b}, {0x118a0, 0x118f2},
    {0x118ff, 0x11906}, {0x11909, 0x11909}, {0x1190c, 0x11913}, {0x11915, 0x11916},
    {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193b, 0x11946}, {0x11950, 0x11959},
    {0x119a0, 0x119a7}, {0x119aa, 0x119d7}, {0x119da, 0x119e4}, {0x11a00, 0x11a47},
    {0x11a50, 0x11aa2}, {0x11ab0, 0x11af8}, {0x11c00, 0x11c08}, {0x11c0a, 0x11c36},
    {0x11c38, 0x11c45}, {0x11c50, 0x11c6c}, {0x11c70, 0x11c8f}, {0x11c92, 0x11ca7},
    {0x11ca9, 0x11cb6}, {0x11d00, 0x11d06}, {0x11d08, 0x11d09}, {0x11d0b, 0x11d36},
    {0x11d3a, 0x11d3a}, {0x11d3c, 0x11d3d}, {0x11d3f, 0x11d47}, {0x11d50, 0x11d59},
    {0x11d60, 0x11d65}, {0x11d67, 0x11d68}, {0x11d6a, 0x11d8e}, {0x11d90, 0x11d91},
    {0x11d93, 0x11d98}, {0x11da0, 0x11da9}, {0x11ee0, 0x11ef8}, {0x11fb0, 0x11fb0},
    {0x11fc0, 0x11ff1}, {0x11fff, 0x12399}, {0x12400, 0x1246e}, {0x12470, 0x12474},
    {0x12480, 0x12543}, {0x12f90, 0x12ff2}, {0x13000, 0x1342e}, {0x14400, 0x14646},
    {0x16800, 0x16a38}, {0x16a40, 0x16a5e}, {0x16a60, 0x16a69}, {0x16a6e, 0x16abe},
    {0x16ac0, 0x16ac9}, {0x16ad0, 0x16aed}, {0x16af0, 0x16af5}, {0x16b00, 0x16b45},
    {0x16b50, 0x16b59}, {0x16b5b, 0x16b61}, {0x16b63, 0x16b77}, {0x16b7d, 0x16b8f},
    {0x16e40, 0x16e9a}, {0x16f00, 0x16f4a}, {0x16f4f, 0x16f87}, {0x16f8f, 0x16f9f},
    {0x16fe0, 0x16fe4}, {0x16ff0, 0x16ff1}, {0x17000, 0x187f7}, {0x18800, 0x18cd5},
    {0x18d00, 0x18d08}, {0x1aff0, 0x1aff3}, {0x1aff5, 0x1affb}, {0x1affd, 0x1affe},
    {0x1b000, 0x1b122}, {0x1b150, 0x1b152}, {0x1b164, 0x1b167}, {0x1b170, 0x1b2fb},
    {0x1bc00, 0x1bc6a}, {0x1bc70, 0x1bc7c}, {0x1bc80, 0x1bc88}, {0x1bc90, 0x1bc99},
    {0x1bc9c, 0x1bc9f}, {0x1cf00, 0x1cf2d}, {0x1cf30, 0x1cf46}, {0x1cf50, 0x1cfc3},
    {0x1d000, 0x1d0f5}, {0x1d100, 0x1d126}, {0x1d129, 0x1d172}, {0x1d17b, 0x1d1ea},
    {0x1d200, 0x1d245}, {0x1d2e0, 0x1d2f3}, {0x1d300, 0x1d356}, {0x1d360, 0x1d378},
    {0x1d400, 0x1d454}, {0x1d456, 0x1d49c}, {0x1d49e, 0x1d49f}, {0x1d4a2, 0x1d4a2},
    {0x1d4a5, 0x1d4a6}, {0x1d4a9, 0x1d4ac}, {0x1d4ae, 0x1d4b9}, {0x1d4bb, 0x1d4bb},
    {0x1d4bd, 0x1d4c3}, {0x1d4c5, 0x1d505}, {0x1d507, 0x1d50a}, {0x1d50d, 0x1d514},
    {0x1d516, 0x1d51c}, {0x1d51e, 0x1d539}, {0x1d53b, 0x1d53e}, {0x1d540, 0x1d544},
    {0x1d546, 0x1d546}, {0x1d54a, 0x1d550}, {0x1d552, 0x1d6a5}, {0x1d6a8, 0x1d7cb},
    {0x1d7ce, 0x1da8b}, {0x1da9b, 0x1da9f}, {0x1daa1, 0x1daaf}, {0x1df00, 0x1df1e},
    {0x1e000, 0x1e006}, {0x1e008, 0x1e018}, {0x1e01b, 0x1e021}, {0x1e023, 0x1e024},
    {0x1e026, 0x1e02a}, {0x1e100, 0x1e12c}, {0x1e130, 0x1e13d}, {0x1e140, 0x1e149},
    {0x1e14e, 0x1e14f}, {0x1e290, 0x1e2ae}, {0x1e2c0, 0x1e2f9}, {0x1e2ff, 0x1e2ff},
    {0x1e7e0, 0x1e7e6}, {0x1e7e8, 0x1e7eb}, {0x1e7ed, 0x1e7ee}, {0x1e7f0, 0x1e7fe},
    {0x1e800, 0x1e8c4}, {0x1e8c7, 0x1e8d6}, {0x1e900, 0x1e94b}, {0x1e950, 0x1e959},
    {0x1e95e, 0x1e95f}, {0x1ec71, 0x1ecb4}, {0x1ed01, 0x1ed3d}, {0x1ee00, 0x1ee03},
    {0x1ee05, 0x1ee1f}, {0x1ee21, 0x1ee22}, {0x1ee24, 0x1ee24}, {0x1ee27, 0x1ee27},
    {0x1ee29, 0x1ee32}, {0x1ee34, 0x1ee37}, {0x1ee39, 0x1ee39}, {0x1ee3b, 0x1ee3b},
    {0x1ee42, 0x1ee42}, {0x1ee47, 0x1ee47}, {0x1ee49, 0x1ee49}, {0x1ee4b, 0x1ee4b},
    {0x1ee4d, 0x1ee4f}, {0x1ee51, 0x1ee52}, {0x1ee54, 0x1ee54}, {0x1ee57, 0x1ee57},
    {0x1ee59, 0x1ee59}, {0x1ee5b, 0x1ee5b}, {0x1ee5d, 0x1ee5d}, {0x1ee5f, 0x1ee5f},
    {0x1ee61, 0x1ee62}, {0x1ee64, 0x1ee64}, {0x1ee67, 0x1ee6a}, {0x1ee6c, 0x1ee72},
    {0x1ee74, 0x1ee77}, {0x1ee79, 0x1ee7c}, {0x1ee7e, 0x1ee7e}, {0x1ee80, 0x1ee89},
    {0x1ee8b, 0x1ee9b}, {0x1eea1, 0x1eea3}, {0x1eea5, 0x1eea9}, {0x1eeab, 0x1eebb},
    {0x1eef0, 0x1eef1}, {0x1f000, 0x1f02b}, {0x1f030, 0x1f093}, {0x1f0a0, 0x1f0ae},
    {0x1f0b1, 0x1f0bf}, {0x1f0c1, 0x1f0cf}, {0x1f0d1, 0x1f0f5}, {0x1f100, 0x1f1ad},
    {0x1f1e6, 0x1f202}, {0x1f210, 0x1f23b}, {0x1f240, 0x1f248}, {0x1f250, 0x1f251},
    {0x1f260, 0x1f265}, {0x1f300, 0x1f6d7}, {0x1f6dd, 0x1f6ec}, {0x1f6f0, 0x1f6fc},
    {0x1f700, 0x1f773}, {0x1f780, 0x1f7d8}, {0x1f7e0, 0x1f7eb}, {0x1f7f0, 0x1f7f0},
    {0x1f800, 0x1f80b}, {0x1f810, 0x1f847}, {0x1f850, 0x1f859}, {0x1f860, 0x1f887},
    {0x1f890, 0x1f8ad}, {0x1f8b0, 0x1f8b1}, {0x1f900, 0x1fa53}, {0x1fa60, 0x1fa6d},
    {0x1fa70, 0x1fa74}, {0x1fa78, 0x1fa7c}, {0x1fa80, 0x1fa86}, {0x1fa90, 0x1faac},
    {0x1fab0, 0x1faba}, {0x1fac0, 0x1fac5}, {0x1fad0, 0x1fad9}, {0x1fae0, 0x1fae7},
    {0x1faf0, 0x1faf6}, {0x1fb00, 0x1fb92}, {0x1fb94, 0x1fbca}, {0x1fbf0, 0x1fbf9},
    {0x20000, 0x2a6df}, {0x2a700, 0x2b738}, {0x2b740, 0x2b81d}, {0x2b820, 0x2cea1},
    {0x2ceb0, 0x2ebe0}, {0x2f800, 0x2fa1d}, {0x30000, 0x3134a}, {0xe0100, 0xe01ef},
};

// Binary search over kPrintable, which only works while the ranges stay sorted ascending and do
// not overlap. For example, 0x7F lies between the ranges ending at 0x7e and starting at 0xa1, so
// the search narrows to an empty interval and returns false.
bool isPrint(char32_t r) {
  size_t lo = 0;
  size_t hi = std::size(kPrintable);
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (r > kPrintable[mid].hi) {
      lo = mid + 1;
    } else if (r < kPrintable[mid].lo) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

// Writes exactly `digits` nibbles, most significant first; bits above that width are ignored. For
// example, value 0x7 with 2 digits gives "07".
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kLowerHex[(value >> shift) & 0xF];
}

// The order of the checks matters. Quote and backslash are printable but must be escaped first.
// Other printable runes are copied as their original UTF-8 bytes. Named C escapes come next, and
// anything left falls through to numeric escapes.
void appendEscapedRune(std::string& out, char32_t r, std::string_view encoded) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    out += encoded;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// The quoting of the duration parser's own errors: every byte outside
// printable ASCII becomes \xNN.
std::string quoteBytes(std::string_view s) {
  // Unlike Quote, this does no UTF-8 decoding, so a multibyte character comes out as one \x escape
  // per byte.
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x80 || b < ' ') {
      out += "\\x";
      appendHex(out, b, 2);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Each unit is a count of nanoseconds, the unit in which ParseDuration accumulates.
constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative int64. Parsing lets sums reach it so that the minimum
// negative duration can be represented.
constexpr uint64_t kTwoTo63 = uint64_t{1} << 63;

// Matches exactly and is case-sensitive. Returns 0 for an unknown name, which ParseDuration
// reports as an unknown unit; "us" and both micro spellings map to the same value.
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

// The Gregorian rule: every 4th year, except centuries that are not divisible by 400.
bool isLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// The month must be between 1 and 12. ParseRFC3339 only calls this after fixedField has confirmed
// the month is in that range.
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

// The message includes the whole input, quoted so that control and invalid bytes stay visible.
Error badTime(std::string_view s, std::string_view why) {
  return Error::Text(fmt::format("parsing time {}: {}", Quote(s), why));
}

}  // namespace

// Invalid bytes are escaped one at a time from the original byte. For example, a\xFFb becomes
// "a\xffb" in quotes, with the a and b unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (isInvalid(r)) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, r.value, s.substr(0, r.width));
    }
    s.remove_prefix(r.width);
  }
  out += '"';
  return out;
}

// Stops at the first bad byte. An empty string is valid, and a correctly encoded U+FFFD passes
// because its width is 3.
bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (isInvalid(r)) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// Example "1h30m": the first segment gives 1 * kHour, and the second starts at "30" and adds 30 *
// kMinute, for 5400 seconds in total. Example "1.5s": v = 1, f = 5 and scale = 10, so v = 1e9 + 5
// * (1e9 / 10) = 1.5e9.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(Error::Text("time: invalid duration " + quoteBytes(orig))); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare "0", with or without a sign, may omit the unit; "00" goes through the loop and
  // fails for the missing unit. A lone sign leaves s empty and is invalid.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t d = 0;
  while (!s.empty()) {
    // Every segment must begin with a digit or a dot, so text such as "h1" is rejected before any
    // unit lookup.
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    const size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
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
    // "5." and ".5" are accepted, but a dot with no digits on either side is not.
    if (!pre && !post) return invalid();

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
    // Checked before multiplying so that v * unit cannot wrap.
    if (v > kTwoTo63 / unit) return invalid();
    v *= unit;
    // The fraction adds f / scale of one unit. For example, ".25h" adds 25 * (kHour / 100) = 900
    // seconds.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTwoTo63) return invalid();
    }
    d += v;
    // The running sum is checked after each segment, so a total past 2^63 fails even when every
    // segment fits on its own.
    if (d > kTwoTo63) return invalid();
  }
  // Negation is done in uint64, so a sum of exactly 2^63 becomes the int64 minimum instead of
  // being rejected.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - d));
  // A positive result must fit int64, which is one less than the negative limit.
  if (d > kTwoTo63 - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// Negating in uint64 also handles the int64 minimum. Example for 1 hour: u = 3600, giving "0s",
// then "0m0s", then "1h0m0s", with zero parts always written once a larger unit is present.
std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  if (neg) u = 0 - u;

  std::string out;
  // Example: 1200 ns is below a millisecond, so prec is 3 and the unit is µs; prependFraction
  // writes ".2" and returns 1, giving "1.2µs".
  if (u < kSecond) {
    // Below a second the largest fitting small unit reads best: 1.2ms.
    if (u == 0) return "0s";
    int prec = 0;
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
  // Flooring to whole days keeps the time of day between zero and one day, even for instants
  // before 1970. The fraction is written without trailing zeros and is left out entirely for whole
  // seconds.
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

// The date and time fields are read at fixed positions; kDateTime supplies only the minimum
// length. The allowed day depends on month and year, so "2024-02-29" parses while "2023-02-29"
// fails.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  constexpr std::string_view kDateTime = "2006-01-02T15:04:05";
  if (s.size() < kDateTime.size()) return Fail(badTime(s, "not RFC 3339"));
  const int year = fixedField(s.substr(0, 4), 0, 9999);
  const int month = fixedField(s.substr(5, 2), 1, 12);
  // The day is only checked once month and year are valid, because daysIn needs a month from 1 to
  // 12.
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
  // A dot must be followed by at least one digit. Otherwise the dot stays in rest and fails the
  // offset check below.
  if (rest.size() >= 2 && rest[0] == '.' && isDigit(rest[1])) {
    size_t n = 1;
    int64_t scale = 100'000'000;
    // Each digit is worth a tenth of the one before it. Integer division takes scale to 0 after
    // the ninth digit, which is how later digits end up adding nothing.
    for (; n < rest.size() && isDigit(rest[n]); ++n) {
      // Digits past the nanosecond are dropped, not rounded.
      nanos += (rest[n] - '0') * scale;
      scale /= 10;
    }
    rest.remove_prefix(n);
  }

  int64_t offsetSeconds = 0;
  // The rest must be exactly "Z" or a sign followed by hh:mm. A lowercase z or any trailing text
  // after the offset is rejected.
  if (rest != "Z") {
    if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') {
      return Fail(badTime(s, "not RFC 3339"));
    }
    const int offsetHours = fixedField(rest.substr(1, 2), 0, 23);
    const int offsetMinutes = fixedField(rest.substr(4, 2), 0, 59);
    if (offsetHours < 0 || offsetMinutes < 0) return Fail(badTime(s, "not RFC 3339"));
    // The offset is subtracted to reach UTC. For example, 12:00+02:00 gives 10:00Z.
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

// Only ASCII whitespace is trimmed. An all-space or empty input gives an empty view, and the
// result points into the caller's string.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// Always returns at least one element. "" gives {""}, "a,,b" gives three parts, and a trailing
// separator adds a final empty part. The views point into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace inkrelay::base
