/*
 * Builds the pairing link. It parses the public URL, requires the https scheme and a host, and
 * replaces the fragment with the query-escaped local URL and ticket.
 */
#include "receiver/public_url.h"

#include "base/text.h"
#include "net/url.h"

namespace inkrelay::receiver {

using base::Error;
using base::Fail;
using base::Result;

Result<std::string> buildPublicURL(std::string_view publicURL, std::string_view localURL,
                                   std::string_view ticket) {
  auto parsed = net::ParseURL(publicURL);
  if (!parsed || parsed->Scheme != "https" || parsed->Host.empty()) {
    return Fail(Error::Text("invalid public URL " + base::Quote(publicURL)));
  }
  std::string fragment =
      "localUrl=" + net::QueryEscape(localURL) + "&ticket=" + net::QueryEscape(ticket);
  // Unescaping the fragment once checks that it round-trips; a failure is wrapped, not reported as
  // an invalid URL.
  if (auto decoded = net::QueryUnescape(fragment); !decoded) {
    return Fail(Error::Wrap("encode public URL fragment", decoded.error()));
  }
  return net::URLWithoutFragment(*parsed) + "#" + fragment;
}

}  // namespace inkrelay::receiver
