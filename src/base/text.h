#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace inkrelay::base {

// True when a and b are equal, in a time that does not depend on where they
// differ: for comparing secrets a peer presents. Only the length may leak.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Double-quoted text with backslash escapes, exactly as Go's strconv.Quote:
// printable Unicode kept, \" and \\ escaped, \a \b \f \n \r \t \v, other control
// bytes and invalid UTF-8 bytes as \xNN, non-printable runes as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);

// s without the ASCII white space (" \t\n\v\f\r") at either end.
std::string_view TrimSpace(std::string_view s);
// The pieces of s between each sep, in order; at least one (the whole of s).
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace inkrelay::base
