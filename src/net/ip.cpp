/*
 * Converts between IP text and the 16-byte form with inet_pton and inet_ntop. An IPv4 address is
 * stored behind the ::ffff: prefix, so its dotted and mapped spellings give the same bytes.
 * IPString chooses dotted output by checking that prefix.
 */
#include "net/ip.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace inkrelay::net {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IP> ParseIP(const std::string& text) {
  IP ip{};
  in_addr v4{};
  // AF_INET6 rejects plain dotted text, so the dotted form needs its own parse, which writes the
  // prefix and then the four address bytes.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.begin());
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool IsIPv4(const IP& ip) { return std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.begin()); }

std::string IPString(const IP& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  if (IsIPv4(ip)) {
    inet_ntop(AF_INET, ip.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, ip.data(), text, sizeof text);
  }
  return text;
}

}  // namespace inkrelay::net
