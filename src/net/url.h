#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace inkrelay::net {

// Decoded query parameters: each key with its values in order of appearance.
class Values {
 public:
  // The first value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Every value of key, in order; empty when absent.
  const std::vector<std::string>& All(std::string_view key) const;
  void Add(std::string key, std::string value);

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Parses "a=1&b=x+y&c=%E4%B8%AD" leniently, as a request's query is read: a
// pair with a semicolon or a malformed escape is dropped and the rest kept;
// "+" is a space; a pair without "=" has the value "".
Values ParseQuery(std::string_view rawQuery);

// Decodes %XX escapes; "+" becomes a space. A malformed escape fails with
// `invalid URL escape "%zz"`.
base::Result<std::string> QueryUnescape(std::string_view s);
// Decodes %XX escapes in a path; "+" stays. Fails as QueryUnescape.
base::Result<std::string> PathUnescape(std::string_view s);
// Escapes s for a query value: letters, digits and "-_.~" stay, a space
// becomes "+", every other byte %XX (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);

// The parts of an HTTP request target: origin form ("/p?q"), absolute form
// ("http://host/p?q", which also names the host) or "*".
struct RequestTarget {
  std::string Host;      // from the absolute form only
  std::string Path;      // decoded
  std::string RawQuery;  // as sent, without "?"
};
// Fails on any other form and on a malformed escape in the path.
base::Result<RequestTarget> ParseRequestTarget(std::string_view target);

// An absolute "http://" or "https://" URL, as a client needs it.
struct URL {
  std::string Scheme;     // "http" or "https", lower case
  std::string Authority;  // host and port as written: the Host header
  std::string Host;       // the host without brackets
  uint16_t Port = 0;      // the written port, else 80 or 443
  std::string Target;     // escaped path and query as written, "/" when empty
};
// Fails on other schemes, user information, an empty host, a bad port or
// spaces and control characters. A fragment is dropped.
base::Result<URL> ParseURL(std::string_view url);

}  // namespace inkrelay::net
