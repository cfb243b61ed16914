#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The parts of an absolute or relative URL, split the way browsers split them.
// Host and path are decoded; the raw forms are kept so that the URL can be
// written out again unchanged.
struct URL {
  std::string Scheme;        // lower-cased
  std::string Opaque;        // "mailto:x" style: everything after the scheme's ":"
  std::string RawAuthority;  // "user@host:port" exactly as written
  std::string Host;          // host and port, decoded
  std::string Path;          // decoded
  std::string RawPath;       // as written
  std::string RawQuery;
  bool HasAuthority = false;
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string Fragment;     // decoded
};

// Parses a URL. Errors: control characters, a ":" with no scheme before it,
// bad percent escapes, an invalid port or host character, a ":" in the first
// segment of a relative path.
base::Result<URL> ParseURL(std::string_view raw);

// Parses a URL a client can fetch: "http" or "https", a host, no user
// information, a port from 1 to 65535 when one is written, no spaces or
// control characters. Errors read `parse URL "<url>": <why>`.
base::Result<URL> ParseHTTPURL(std::string_view raw);

// The host of a URL's authority without port or brackets ("::1" of "[::1]:9").
std::string Hostname(const URL& u);
// The written port, else 443 for "https" and 80 for anything else. Meant for
// URLs that ParseHTTPURL accepted.
uint16_t PortOf(const URL& u);
// Escaped path and query as written, "/" when the path is empty: the target of
// a request line.
std::string RequestURI(const URL& u);

// The URL without its fragment, as written: scheme, authority, path and query.
std::string URLWithoutFragment(const URL& u);

// Splits "host:port" or "[v6]:port"; nullopt when the text is not of that form.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace inkrelay::net
