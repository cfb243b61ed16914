#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace inkrelay::net {

// Name-resolution failures. Every failed lookup Is exactly one of the four
// (or carries the context's kCanceled when it was cancelled), so callers can
// tell a missing name from a resolver that did not answer.
inline constexpr base::Sentinel kDNSNotFound{"no such host"};
inline constexpr base::Sentinel kDNSTimeout{"i/o timeout"};
inline constexpr base::Sentinel kDNSTemporary{"server misbehaving"};
inline constexpr base::Sentinel kDNSFailed{"name resolution failed"};

// True when err comes from a lookup (any of the four above).
bool IsDNSError(const base::Error& err);

enum class AddressFamily {
  kIP4,  // A records only
  kIP6,  // AAAA records only
  kIP,   // both
};

// Where a resolver sends its queries and how.
struct ResolverConfig {
  // Name servers (IP addresses). Empty means those of the resolver
  // configuration file below, read afresh for every lookup.
  std::vector<std::string> Servers{};
  // The resolver configuration file; empty means the system's own.
  std::string ResolvConfPath{};
  // The port of every name server; 53 except where a test points it at a
  // stand-in.
  uint16_t Port = 53;
  // Queries go over TCP only; otherwise the DNS client starts with UDP.
  bool TCPOnly = false;
  // Consult the hosts file before asking the servers, as the platform does.
  bool UseHostsFile = false;
  // Per-try query time-out (doubling with each round over the servers) and
  // the number of tries: the usual stub-resolver figures. The DNS client's own
  // would keep at it for over a minute, and it does not take the options of
  // the configuration file given here.
  std::chrono::milliseconds QueryTimeout{5000};
  int Tries = 2;
};

// A stub resolver built on the c-ares DNS client: no C library name service,
// so it works the same on a static device build. Thread-safe: every lookup
// runs on a channel of its own.
class Resolver {
 public:
  explicit Resolver(ResolverConfig config = {});

  // The addresses of host in canonical text form (an IP literal is returned as
  // it is, without a query). The context bounds the lookup: its deadline gives
  // kDNSTimeout and its cancellation the context's error, both wrapped as
  // "lookup <host>: <cause>". Other failures: kDNSNotFound (no such name, or
  // no record of the family), kDNSTimeout (no answer in time), kDNSTemporary
  // (the server failed or refused), kDNSFailed (anything else).
  base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx,
                                                    std::string_view host,
                                                    AddressFamily family) const;

  const ResolverConfig& Config() const { return config_; }

 private:
  ResolverConfig config_;
};

}  // namespace inkrelay::net
