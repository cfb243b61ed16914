#pragma once

#include <string>
#include <string_view>

namespace inkrelay::base {

// UTF-8 as Go's unicode/utf8 reads it, the one strictness the receiver uses:
// a well-formed sequence is the shortest encoding of a code point up to
// U+10FFFF that is not a surrogate (U+D800..U+DFFF). Anything else (a stray
// continuation byte, a lead byte C0, C1 or F5..FF, a truncated, overlong or
// surrogate sequence) is invalid one byte at a time: it decodes to kRuneError
// with width 1, so every bad byte is seen on its own and decoding always
// moves forward.
inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  size_t width;  // bytes the rune took; 1 for an invalid byte
};

// The rune at the start of a non-empty s.
Rune DecodeRune(std::string_view s);
// True for the result of an invalid byte; a well-formed U+FFFD has width 3.
inline bool InvalidRune(Rune r) { return r.value == kRuneError && r.width == 1; }

bool ValidUTF8(std::string_view s);

// Every rune of s in order; each invalid byte becomes U+FFFD.
std::u32string DecodeUTF8(std::string_view s);
// The UTF-8 form of code points, which must be valid runes.
void AppendRune(std::string& out, char32_t r);
std::string EncodeUTF8(std::u32string_view runes);

}  // namespace inkrelay::base
