#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace inkrelay::net {

// An IP address in its 16-byte form; an IPv4 address is held IPv4-mapped
// (::ffff:a.b.c.d), so that both spellings of it compare equal.
using IP = std::array<uint8_t, 16>;

// The address written in text: dotted IPv4 or IPv6 without brackets or zone;
// nullopt for anything else.
std::optional<IP> ParseIP(const std::string& text);

// The canonical text of ip: dotted for IPv4, the shortest IPv6 form otherwise.
std::string IPString(const IP& ip);

// True when ip is an IPv4 address (IPv4-mapped in its 16-byte form).
bool IsIPv4(const IP& ip);

}  // namespace inkrelay::net
