/*
 * Parses, checks and rebuilds URLs and HTTP request targets, and encodes and decodes percent
 * escapes and query strings. Values holds decoded query parameters per key in arrival order, and
 * ParseQuery fills it through QueryUnescape. ParseURL cuts a raw URL into fragment, scheme, query,
 * authority and path, keeping the raw forms so URLWithoutFragment and RequestURI can write them
 * back unchanged. ParseHTTPURL runs ParseURL and then applies stricter client rules, and Hostname
 * and PortOf re-split RawAuthority with splitAuthority. ParseRequestTarget handles request-line
 * targets on its own path, without ParseURL.
 */
#include "net/url.h"

#include "base/text.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

namespace inkrelay::net {

using base::Error;
using base::Fail;
using base::Result;

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  // A key that exists but holds no values also yields "", so front() is never called on an empty
  // vector.
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

const std::vector<std::string>& Values::All(std::string_view key) const {
  // The empty vector is static, so the reference returned for a missing key stays valid after the
  // call returns.
  static const std::vector<std::string> kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

void Values::Add(std::string key, std::string value) {
  // operator[] creates the key's vector on first use, so a repeated key appends in order instead
  // of replacing.
  values_[std::move(key)].push_back(std::move(value));
}

namespace {

// Gives 0 to 15 for a hex digit of either case and -1 otherwise; unescape treats the -1 as a
// malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `invalid URL escape "%zz"`, the offending bytes quoted with \xNN for
// anything outside printable ASCII.
Error escapeError(std::string_view bad) {
  std::string quoted = "\"";
  for (unsigned char c : bad) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      quoted += static_cast<char>(c);
    } else {
      // A byte such as 0x0a is written as \x0a, so the message stays on one printable line.
      quoted += fmt::format("\\x{:02x}", c);
    }
  }
  quoted += '"';
  return Error::Text("invalid URL escape " + quoted);
}

Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two hex digits must follow the '%'. For "a%4" (size 3, i=1), i+2 equals 3, so it fails,
      // and substr clamps the quoted text to "%4".
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return Fail(escapeError(s.substr(i, 3)));
      }
      // For "%2F" this gives 2*16+15 = 47. The i += 2 skips both digits, and the loop's ++i moves
      // past them.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool hasSpaceOrControl(std::string_view s) {
  for (unsigned char c : s) {
    // Unlike hasControlByte below, this also rejects the space (0x20) itself.
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high nibble comes first, then the low one. The byte 0xE4 becomes "%E4".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Values ParseQuery(std::string_view rawQuery) {
  Values values;
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    // Empty pairs from "a&&b" or a trailing "&" are skipped, and a pair containing ';' is dropped
    // whole.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits, so "a=b=c" gives key "a" and value "b=c".
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(rawKey);
    // A bad escape in the key or the value drops only this pair; parsing goes on with the next
    // one.
    if (!key) continue;
    auto value = QueryUnescape(rawValue);
    if (!value) continue;
    values.Add(std::move(*key), std::move(*value));
  }
  return values;
}

namespace {

// Splits an origin-form target into its decoded path and raw query.
Result<RequestTarget> parseOriginForm(std::string_view target, std::string host) {
  size_t q = target.find('?');
  // With no '?', substr(0, npos) takes the whole target as the path. The query is kept raw,
  // without decoding.
  auto path = PathUnescape(target.substr(0, q));
  if (!path) return Fail(path.error());
  RequestTarget out;
  out.Host = std::move(host);
  out.Path = std::move(*path);
  if (q != std::string_view::npos) out.RawQuery = std::string(target.substr(q + 1));
  return out;
}

// The scheme of an absolute URL ("http" from "http://..."), or empty.
std::string_view schemeOf(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return s.substr(0, i);
    return {};
  }
  return {};
}

}  // namespace

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  // This also rejects a space, which ParseURL would let through.
  if (hasSpaceOrControl(target)) return Fail(Error::Text("invalid request target"));
  if (target == "*") return RequestTarget{"", "*", ""};
  if (!target.empty() && target.front() == '/') return parseOriginForm(target, "");
  std::string_view scheme = schemeOf(target);
  if (scheme.empty()) return Fail(Error::Text("invalid request target"));
  // The +1 skips the ':' that schemeOf stopped at.
  std::string_view rest = target.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return Fail(Error::Text("invalid request target"));
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?");
  std::string host(rest.substr(0, end));
  if (host.find('@') != std::string::npos) return Fail(Error::Text("invalid request target"));
  if (end == std::string_view::npos) return RequestTarget{host, "", ""};
  if (rest[end] == '?') {
    return RequestTarget{host, "", std::string(rest.substr(end + 1))};
  }
  return parseOriginForm(rest.substr(end), host);
}

namespace {

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Characters a host may hold besides letters, digits and escapes.
bool hostCharAllowed(char c) {
  // Bytes of 0x80 and above pass, so non-ASCII host names are accepted. '%' is left to parseHost's
  // unescape, which checks the escape itself.
  if (isAlnum(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// The port text includes its leading ':'. It may be empty or ':' followed by digits only, so a
// bare ":" passes; the number of digits is not bounded here.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<std::string> parseHost(std::string_view host) {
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
  for (char c : host) {
    if (c != '%' && !hostCharAllowed(c)) {
      return Fail(
          Error::Text("invalid character " + base::Quote(std::string(1, c)) + " in host name"));
    }
  }
  // Decoding runs last, so "%41" in the host becomes "A" only after every raw character has passed
  // the check.
  return PathUnescape(host);
}

// Returns the scheme and the rest; an empty scheme when the text has none.
Result<std::pair<std::string, std::string_view>> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A scheme is letters first, then letters, digits, '+', '-' or '.', ending at ':'. A digit or
    // sign at position 0, or any other character (e.g. "a/b:c" reaching '/'), means there is no
    // scheme.
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error::Text("missing protocol scheme"));
      std::string scheme(raw.substr(0, i));
      // The scheme is lower-cased, so "HTTP:x" gives "http".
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
  // The fragment is cut at the first '#', so a '?' after it never becomes the query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = PathUnescape(rest.substr(hash + 1));
    if (!fragment) return Fail(fragment.error());
    u.Fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  // This checks the whole raw text, fragment included, although the fragment has already been
  // decoded above.
  if (hasControlByte(raw)) return Fail(Error::Text("invalid control character in URL"));
  auto scheme = splitScheme(rest);
  if (!scheme) return Fail(scheme.error());
  u.Scheme = std::move(scheme->first);
  rest = scheme->second;

  // A single '?' at the very end only sets ForceQuery, so "x?" can be written back differently
  // from "x". For "a?b?" the else branch applies and gives RawQuery "b?".
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      // With a scheme and no leading '/', everything left is opaque: "mailto:x@y" gives Opaque
      // "x@y" and no host or path.
      u.Opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    // This is a relative reference whose colon comes before any '/': "1a:b" fails here, because
    // splitScheme found no scheme.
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
    // The last '@' ends any user information, so only the text after it is parsed as the host.
    size_t at = authority.rfind('@');
    auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (!host) return Fail(host.error());
    u.Host = std::move(*host);
  }

  auto path = PathUnescape(rest);
  if (!path) return Fail(path.error());
  u.Path = std::move(*path);
  // RawPath keeps the escapes so that URLWithoutFragment and RequestURI reproduce the input.
  u.RawPath = std::string(rest);
  return u;
}

std::string URLWithoutFragment(const URL& u) {
  std::string out;
  if (!u.Scheme.empty()) out += u.Scheme + ":";
  // A non-empty Opaque replaces the authority and path entirely.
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
  // The split is at the last ':'. "[::1]:80" gives ("::1", "80"); "a:b:80" fails because the host
  // still has a ':'; "h:" gives ("h", ""). The port is not checked for digits.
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
  if (host.find('[') != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair<std::string, std::string>{std::string(host), std::string(port)};
}


namespace {

// The host and the written port of an authority; the port is empty when none
// is written. Fails on a "[" without its "]" or text after it that is no port.
Result<std::pair<std::string_view, std::string_view>> splitAuthority(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error::Text("missing ']' in host"));
    // For "[::1]:9" the host is "::1" without brackets and the port is "9".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Error::Text("invalid port"));
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  return std::pair{host, port};
}

std::optional<uint16_t> parsePort(std::string_view port) {
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole text must be consumed, so "80x" fails. An empty string or an overflow also gives an
  // error code. Zero and values above 65535 are refused.
  if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

Result<URL> ParseHTTPURL(std::string_view raw) {
  auto bad = [&](std::string_view why) {
    // Every error names the raw URL it came from.
    return Fail(Error::Text(fmt::format("parse URL \"{}\": {}", raw, why)));
  };
  if (hasSpaceOrControl(raw)) return bad("invalid character");
  auto u = ParseURL(raw);
  // ParseURL's own reason is wrapped in the same "parse URL" prefix.
  if (!u) return bad(u.error().text());
  if (u->Scheme != "http" && u->Scheme != "https") return bad("unsupported protocol scheme");
  if (!u->HasAuthority) return bad("missing host");
  if (u->RawAuthority.find('@') != std::string::npos) return bad("user information not allowed");
  auto parts = splitAuthority(u->RawAuthority);
  if (!parts) return bad(parts.error().text());
  if (parts->first.empty()) return bad("missing host");
  if (!parts->second.empty() && !parsePort(parts->second)) return bad("invalid port");
  return u;
}

std::string Hostname(const URL& u) {
  auto parts = splitAuthority(u.RawAuthority);
  // This is empty when the authority has an unclosed '[' or bad text after ']'.
  return parts ? std::string(parts->first) : std::string();
}

uint16_t PortOf(const URL& u) {
  auto parts = splitAuthority(u.RawAuthority);
  if (parts && !parts->second.empty()) {
    if (auto port = parsePort(parts->second)) return *port;
  }
  // A missing or unparsable port falls back to a default. Only the exact scheme "https" gets 443.
  return u.Scheme == "https" ? 443 : 80;
}

std::string RequestURI(const URL& u) {
  std::string out = u.RawPath.empty() ? "/" : u.RawPath;
  if (u.ForceQuery || !u.RawQuery.empty()) out += "?" + u.RawQuery;
  return out;
}

}  // namespace inkrelay::net
