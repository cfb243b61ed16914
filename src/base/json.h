#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace inkrelay::base {

using Json = nlohmann::json;                 // maps: keys sorted
using OrderedJson = nlohmann::ordered_json;  // records: members in field order

// Parses exactly one JSON value: trailing data other than white space, invalid
// UTF-8 and duplicate object members (at any depth) are refused. Errors are short
// texts such as "invalid JSON", "duplicate JSON member \"x\"", "trailing data
// after JSON value". Never throws.
Result<OrderedJson> ParseStrictJSON(std::string_view text);

// Refuses members outside `allowed` with "unknown JSON member %q"; v must be an object.
Error RequireKnownMembers(const OrderedJson& v, std::initializer_list<std::string_view> allowed);

// Compact text, as replies use: no spaces, UTF-8 kept as is.
std::string CompactJSON(const OrderedJson& v);
std::string CompactJSON(const Json& v);
// Two-space indentation with "key": value, as the state files use.
std::string IndentedJSON(const OrderedJson& v);

}  // namespace inkrelay::base
