#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace inkrelay::base {

// Go's time.ParseDuration: "300ms", "-1.5h", "1h30m", "0"; units ns us µs ms s m h.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
// Go's Duration.String: "1m15s", "1h0m0s", "500ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// RFC 3339 in UTC with the fraction's trailing zeros dropped, as Go's RFC3339Nano:
// "2026-01-01T00:00:00Z", "2026-01-01T00:00:00.5Z".
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// Accepts any RFC 3339 offset and fraction; the result is an instant.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace inkrelay::base
