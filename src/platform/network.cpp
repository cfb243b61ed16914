/*
 * Lists network interfaces from getifaddrs and filters them down to LAN IPv4 addresses. getifaddrs
 * gives one record per address; records are merged into one NetworkInterface per device name, with
 * any alias suffix removed. The first record seen for a name supplies the flags and interface
 * index, and the entries are then sorted by that index. DetectLANIPv4 works on any
 * InterfaceLister, so tests can supply fixed interfaces, while the no-argument form uses the real
 * lister.
 */
#include "platform/network.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

namespace inkrelay::platform {

using base::Fail;
using base::Result;

namespace {

// IPv4 addresses carry their alias label as the name ("wlan0:1"); interface
// names themselves cannot contain ':', so the part before it names the device.
std::string deviceName(const char* name) {
  std::string s(name);
  // "wlan0:1" gives "wlan0"; a name without ':' makes find return npos, and substr then keeps the
  // whole name.
  return s.substr(0, s.find(':'));
}

// Only AF_INET and AF_INET6 yield bytes, copied in network order; a null address or any other
// family gives nullopt.
std::optional<IPBytes> addressBytes(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return IPBytes(b, b + 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
    return IPBytes(b, b + 16);
  }
  return std::nullopt;
}

// The IPv4 form of a 4-byte address or an IPv4-mapped IPv6 address.
std::optional<IPBytes> asIPv4(const IPBytes& ip) {
  if (ip.size() == 4) return ip;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(ip.begin(), ip.begin() + 12, kMappedPrefix)) {
    return IPBytes(ip.begin() + 12, ip.end());
  }
  return std::nullopt;
}

// Expects exactly 4 bytes; because they are uint8_t, to_string prints each one as a number from 0
// to 255.
std::string dotted(const IPBytes& ip4) {
  return std::to_string(ip4[0]) + "." + std::to_string(ip4[1]) + "." + std::to_string(ip4[2]) +
         "." + std::to_string(ip4[3]);
}

}  // namespace

Result<std::vector<NetworkInterface>> LinuxInterfaceLister::List() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return Fail(base::ErrnoError("list network interfaces", errno));
  // The unique_ptr frees the list on every return path.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> all(raw, &::freeifaddrs);

  struct Entry {
    unsigned index;
    NetworkInterface iface;
  };
  std::vector<Entry> entries;
  for (const ifaddrs* a = all.get(); a != nullptr; a = a->ifa_next) {
    const std::string name = deviceName(a->ifa_name);
    // A linear search by name: flags and index come only from the first record of a device, and
    // later records only add addresses.
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.iface.Name == name; });
    if (it == entries.end()) {
      // if_nametoindex returns 0 for a name it cannot resolve, so such an entry sorts first.
      Entry e{::if_nametoindex(name.c_str()), {}};
      e.iface.Name = name;
      e.iface.Up = (a->ifa_flags & IFF_UP) != 0;
      e.iface.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      entries.push_back(std::move(e));
      it = entries.end() - 1;
    }
    // The entry exists even when no record carries a usable address, so a device can appear with
    // empty Addresses.
    if (auto ip = addressBytes(a->ifa_addr)) it->iface.Addresses.push_back(std::move(*ip));
  }
  // getifaddrs groups by address family; the system's order is the index order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return x.index < y.index; });
  std::vector<NetworkInterface> out;
  out.reserve(entries.size());
  for (Entry& e : entries) out.push_back(std::move(e.iface));
  return out;
}

Result<std::vector<std::string>> DetectLANIPv4(InterfaceLister& lister) {
  Result<std::vector<NetworkInterface>> ifaces = lister.List();
  // The lister's error is passed back unchanged.
  if (!ifaces) return Fail(ifaces.error());
  std::vector<std::string> out;
  for (const NetworkInterface& iface : *ifaces) {
    if (!iface.Up || iface.Loopback) continue;
    for (const IPBytes& ip : iface.Addresses) {
      std::optional<IPBytes> v4 = asIPv4(ip);
      if (!v4) continue;
      const bool loopback = (*v4)[0] == 127;
      const bool linkLocal = (*v4)[0] == 169 && (*v4)[1] == 254;
      if (loopback || linkLocal) continue;
      std::string text = dotted(*v4);
      // A duplicate is matched by its dotted text, so a mapped copy of an address already found is
      // dropped and the first occurrence keeps its place.
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

Result<std::vector<std::string>> DetectLANIPv4() {
  LinuxInterfaceLister lister;
  return DetectLANIPv4(lister);
}

}  // namespace inkrelay::platform
