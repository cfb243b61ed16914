/*
 * Parses URL text into a URL record and rebuilds it without its fragment, so an https link can
 * carry a local URL and a ticket in its fragment. ParseURL peels off, in order, the fragment, the
 * scheme, the query, an opaque part, the authority and finally the path. It unescapes the
 * fragment, host and path, and keeps the raw authority, path and query for URLWithoutFragment to
 * reassemble. SplitHostPort separately splits host:port text and strips IPv6 brackets.
 */
#include "receiver/url.h"

#include <cctype>

#include "base/text.h"
#include "net/url.h"

namespace inkrelay::receiver {

using base::Error;
using base::Fail;
using base::Result;

namespace {

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    // Any byte below 0x20, or DEL, rejects the text.
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Characters a host may hold besides letters, digits and escapes.
bool hostCharAllowed(char c) {
  // Bytes at or above 0x80 pass, so UTF-8 host names are kept.
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// An empty port, or a bare ":", passes; otherwise only digits may follow the colon.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  // For a bracketed host, only the text after ']' may be a port: "[::1]:8080" passes and "[::1]x"
  // fails. Otherwise the last colon starts the port.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(Error::Text("missing ']' in host"));
    std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port))
      return Fail(Error::Text("invalid port " + base::Quote(port) + " after host"));
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!validOptionalPort(port))
      return Fail(Error::Text("invalid port " + base::Quote(port) + " after host"));
  }
  // '%' is let through here so that PathUnescape decodes the escapes.
  for (char c : host) {
    if (c != '%' && !hostCharAllowed(c)) {
      return Fail(
          Error::Text("invalid character " + base::Quote(std::string(1, c)) + " in host name"));
    }
  }
  return net::PathUnescape(host);
}

// Returns the scheme and the rest; an empty scheme when the text has none.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  // Letters extend a scheme. A digit, '+', '-' or '.' at the start means no scheme, and so does
  // any other character before a colon, as in "/a:b".
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::Text("missing protocol scheme"));
      std::string scheme(raw.substr(0, i));
      // The scheme is lowercased, so "HTTPS:" yields "https".
      for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return std::pair<std::string, std::string_view>{scheme, raw.substr(i + 1)};
    }
    return std::pair<std::string, std::string_view>{"", raw};
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  URL u;
  std::string_view rest = raw;
  // The fragment is split off first, so a '?' or ':' after '#' never reaches the later steps.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = net::PathUnescape(rest.substr(hash + 1));
    if (!fragment) return Fail(fragment.error());
    u.Fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  // Checks the whole raw text, fragment included, after the fragment was unescaped.
  if (hasControlByte(raw)) return Fail(Error::Text("invalid control character in URL"));
  auto scheme = splitScheme(rest);
  if (!scheme) return Fail(scheme.error());
  u.Scheme = std::move(scheme->first);
  rest = scheme->second;

  // A lone trailing '?' sets ForceQuery, so the rebuild keeps it. "a?b?" instead takes RawQuery
  // "b?" from the first '?'.
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // With a scheme, "mailto:a@b" becomes Opaque "a@b". Without one, "a:b" fails because find('/')
  // gives npos, which is above any colon.
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return Fail(Error::Text("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    u.HasAuthority = true;
    u.RawAuthority = std::string(authority);
    // The last '@' bounds the userinfo, so "u@v@h" has host "h". Userinfo is kept only in
    // RawAuthority and is not validated.
    size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Fail(host.error());
    u.Host = std::move(*host);
  }

  auto path = net::PathUnescape(rest);
  if (!path) return Fail(path.error());
  u.Path = std::move(*path);
  // RawPath keeps the escapes so that the rebuild reproduces the original text.
  u.RawPath = std::string(rest);
  return u;
}

std::string URLWithoutFragment(const URL& u) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  // An opaque part replaces both the authority and the path.
  if (!u.Opaque.empty()) {
    out += u.Opaque;
  } else {
    if (u.HasAuthority) out += "//" + u.RawAuthority;
    out += u.RawPath;
  }
  if (u.ForceQuery || !u.RawQuery.empty()) out += "?" + u.RawQuery;
  return out;
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  // Splits at the last colon: "[::1]:443" gives "::1" and "443", and "h:" gives an empty port.
  // Text with no colon, or an unbracketed host holding another colon, is refused.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hostport.substr(0, colon);
  std::string_view port = hostport.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos || host.find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  // Any bracket left in the host or port refuses the text.
  if (host.find('[') != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}

Result<std::string> buildPublicURL(std::string_view publicURL, std::string_view localURL,
                                   std::string_view ticket) {
  auto parsed = ParseURL(publicURL);
  // A parse failure, a non-https scheme or an empty host all give the same error.
  if (!parsed || parsed->Scheme != "https" || parsed->Host.empty()) {
    return Fail(Error::Text("invalid public URL " + base::Quote(publicURL)));
  }
  // Both values are query-escaped so '&', '=' or '#' in them cannot break the fragment's pairs.
  std::string fragment =
      "localUrl=" + net::QueryEscape(localURL) + "&ticket=" + net::QueryEscape(ticket);
  // The fragment must unescape cleanly; otherwise the error is wrapped.
  if (auto decoded = net::QueryUnescape(fragment); !decoded) {
    return Fail(Error::Wrap("encode public URL fragment", decoded.error()));
  }
  // Any fragment already on publicURL is replaced by the new one.
  return URLWithoutFragment(*parsed) + "#" + fragment;
}

}  // namespace inkrelay::receiver
