#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace inkrelay::platform {

// An address as raw bytes in network order: 4 for IPv4, 16 for IPv6.
using IPBytes = std::vector<uint8_t>;

// One network interface as the system reports it.
struct NetworkInterface {
  std::string Name;
  bool Up = false;        // IFF_UP
  bool Loopback = false;  // IFF_LOOPBACK
  std::vector<IPBytes> Addresses;
};

// Lists the network interfaces with their addresses.
class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  // Every interface in the system's order (by interface index), each with its
  // addresses in the order the kernel gives them. Thread-safe.
  virtual base::Result<std::vector<NetworkInterface>> List() = 0;
};

// The real interfaces, from getifaddrs. Errors read "list network interfaces: <reason>".
class LinuxInterfaceLister final : public InterfaceLister {
 public:
  base::Result<std::vector<NetworkInterface>> List() override;
};

// The LAN IPv4 addresses a browser could reach this device on, dotted decimal,
// in discovery order without duplicates; possibly empty. Interfaces that are
// down or loopback are skipped; of the rest, IPv4 addresses (IPv4-mapped IPv6
// included) are kept unless loopback (127/8) or link-local (169.254/16).
// The lister's error is returned as it is.
base::Result<std::vector<std::string>> DetectLANIPv4(InterfaceLister& lister);
// The same on the real interfaces.
base::Result<std::vector<std::string>> DetectLANIPv4();

}  // namespace inkrelay::platform
