#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace inkrelay::receiver {

// The parts of an absolute or relative URL, split the way browsers' and Go's
// parsers split them. Host and path are decoded; the raw forms are kept so that
// the URL can be written out again unchanged.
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

// The URL without its fragment, as written: scheme, authority, path and query.
std::string URLWithoutFragment(const URL& u);

// Splits "host:port" or "[v6]:port"; nullopt when the text is not of that form.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// The public pairing link: publicURL with its fragment replaced by the encoded
// query "localUrl=<localURL>&ticket=<ticket>". Errors: "invalid public URL %q"
// when publicURL is not an https URL with a host.
base::Result<std::string> buildPublicURL(std::string_view publicURL, std::string_view localURL,
                                         std::string_view ticket);

}  // namespace inkrelay::receiver
