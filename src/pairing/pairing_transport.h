#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/result.h"
#include "net/client.h"
#include "net/dns.h"
#include "net/tls.h"
#include "platform/device_paths.h"

namespace inkrelay::pairing {

// Short codes for transport failures, put into status words and log lines by
// the pairing protocol, the connection display and the DNS diagnostics.
struct pairingDiagnosticError {
  std::string Code;  // "canceled", "tls_unknown_authority", ..., "transport_other"
  // An error whose text is the code, recognised by PairingDiagnosticCode.
  base::Error AsError() const;
};

// Sorts an error of the transport into its code, first match wins:
// "canceled", "tls_unknown_authority", "tls_certificate_time_invalid",
// "tls_certificate_invalid", "tls_hostname_invalid", "tls_verification_failed",
// "dns_timeout", "dns_not_found", "dns_temporary", "dns_failed", "timeout"
// (a deadline or any network time-out), "network_io_failed" (connect, read,
// write and handshake failures), "transport_other".
pairingDiagnosticError pairingTransportDiagnostic(const base::Error& err);
// The code carried by an error made with AsError, through any wrapping.
std::optional<std::string> PairingDiagnosticCode(const base::Error& err);

// A status word of the fallback dialer ("system_dns_not_found",
// "dns_fallback_attempt", ...); the receiver logs it as "pairing: %s".
using PairingStatus = std::function<void(std::string_view word)>;
// Logs each word as "pairing: <word>".
PairingStatus PairingStatusLogger(const base::Logger& log);

// Everything the pairing transport takes from its surroundings. The defaults
// are the product's: the build's public host as the pairing host on port 443,
// the build's public resolver on port 53, the device's resolver configuration, the two embedded
// roots, a 2 s first attempt. Tests point the hosts, ports and roots at
// loopback stand-ins.
struct PairingTransportEnv {
  PairingTransportEnv();

  std::string PairingHost;
  // The port whose connections to the pairing host may fall back.
  uint16_t PairingPort = 443;
  std::string PublicResolver;
  uint16_t PublicResolverPort = 53;
  // The system resolver: c-ares with the device's resolver configuration and
  // the hosts file.
  net::ResolverConfig SystemDNS{.ResolvConfPath = platform::DevicePaths::Device().ResolverConfig,
                                .UseHostsFile = true};
  std::string AdditionalRootsPEM;
  std::chrono::nanoseconds FirstAttempt = std::chrono::seconds(2);
  std::chrono::nanoseconds FallbackConnectTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds FallbackKeepAlive = std::chrono::seconds(30);
  PairingStatus Status;  // none drops the words
};

// A copy of pool (none counts as empty) plus every certificate of pem, the
// two embedded roots by default. The given pool is never changed. Error:
// "pairing trust unavailable" when pem yields no certificate.
base::Result<std::shared_ptr<const net::CertPool>> addPairingRoots(
    std::shared_ptr<const net::CertPool> pool, std::string_view pem);

// Wraps normal so that a connection to pairingHost (letter case ignored) on
// pairingPort over "tcp", "tcp4" or "tcp6" whose name the system resolver
// cannot resolve within firstAttempt is tried once more through fallback.
// Status words: "system_<code>" and "dns_fallback_attempt" before the second
// try, then "dns_fallback_tcp_connected" or "dns_fallback_<code>". Anything
// else (another host or port, a failure after a good resolution, a caller's
// context that ended) goes through normal alone, silently.
net::ContextDial withPairingDNSFallback(net::ContextDial normal,
                                        std::chrono::nanoseconds firstAttempt,
                                        PairingStatus status, net::ContextDial fallback,
                                        std::string pairingHost, uint16_t pairingPort);

// The fallback's resolver: c-ares asking only the public resolver (on port
// port), whatever the system's configuration says.
std::shared_ptr<const net::Resolver> pairingPublicResolver(const std::string& publicResolver,
                                                           uint16_t port);

// A resolver that asks server on port (53 on the device), over TCP only when
// tcpOnly, otherwise starting with UDP.
std::shared_ptr<const net::Resolver> comparisonResolver(const std::string& server, bool tcpOnly,
                                                        uint16_t port = 53);

// Builds HTTP transports for the pairing service. The trust pool for the
// pairing host is built once, on first need, and its failure remembered.
// Thread-safe.
class PairingTransports {
 public:
  explicit PairingTransports(PairingTransportEnv env = {});

  // The transport for endpoint: for "https" to the pairing host, the system
  // roots plus the additional ones, TLS 1.2 at least and the DNS fallback; for
  // anything else, the system roots and the system resolver. Proxy settings
  // of the environment play no part. Its sockets and connection attempts run
  // on the clock, which must outlive the transport. Errors: "invalid pairing
  // endpoint", "pairing trust unavailable".
  base::Result<net::Dialer> newPairingTransport(std::string_view endpoint, platform::Clock& clock);

  const PairingTransportEnv& Env() const { return env_; }

 private:
  base::Result<std::shared_ptr<const net::CertPool>> pairingRoots();

  const PairingTransportEnv env_;
  std::once_flag trustOnce_;
  base::Result<std::shared_ptr<const net::CertPool>> trust_;  // set under trustOnce_
};

}  // namespace inkrelay::pairing
