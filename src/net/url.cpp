#include "net/url.h"

#include <fmt/format.h>

#include <charconv>

namespace inkrelay::net {

using base::Error;
using base::Fail;
using base::Result;

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

const std::vector<std::string>& Values::All(std::string_view key) const {
  static const std::vector<std::string> kNone;
  auto it = values_.find(key);
  return it == values_.end() ? kNone : it->second;
}

void Values::Add(std::string key, std::string value) {
  values_[std::move(key)].push_back(std::move(value));
}

namespace {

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
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return Fail(escapeError(s.substr(i, 3)));
      }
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
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(rawKey);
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
  if (hasSpaceOrControl(target)) return Fail(Error::Text("invalid request target"));
  if (target == "*") return RequestTarget{"", "*", ""};
  if (!target.empty() && target.front() == '/') return parseOriginForm(target, "");
  std::string_view scheme = schemeOf(target);
  if (scheme.empty()) return Fail(Error::Text("invalid request target"));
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

Result<URL> ParseURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Fail(Error::Text(fmt::format("parse URL \"{}\": {}", url, why)));
  };
  if (hasSpaceOrControl(url)) return bad("invalid character");
  URL out;
  std::string_view scheme = schemeOf(url);
  for (char c : scheme) out.Scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (out.Scheme != "http" && out.Scheme != "https") return bad("unsupported protocol scheme");
  std::string_view rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return bad("missing host");
  rest.remove_prefix(2);
  rest = rest.substr(0, rest.find('#'));
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return bad("user information not allowed");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("invalid port");
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return bad("missing host");
  out.Authority = std::string(authority);
  out.Host = std::string(host);
  out.Port = out.Scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("invalid port");
    }
    out.Port = static_cast<uint16_t>(value);
  }
  out.Target = target.empty() ? "/" : std::string(target);
  if (out.Target.front() == '?') out.Target.insert(0, "/");
  return out;
}

}  // namespace inkrelay::net
