#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/client.h"
#include "net/dns.h"
#include "net/socket.h"

namespace inkrelay::net {

// Why a server's certificate was refused; every verification failure Is
// exactly one of these.
// The chain does not lead to a trusted root (self-signed, unknown issuer).
inline constexpr base::Sentinel kTLSUnknownAuthority{"x509: certificate signed by unknown authority"};
// A certificate of the chain is expired or not yet valid.
inline constexpr base::Sentinel kTLSCertificateTime{"x509: certificate has expired or is not yet valid"};
// Another validity rule is broken (not a CA, wrong usage, path length, name constraints).
inline constexpr base::Sentinel kTLSCertificateInvalid{"x509: certificate is not valid"};
// The certificate does not name the host (or IP address) that was dialled.
inline constexpr base::Sentinel kTLSHostname{"x509: certificate is not valid for this host"};
// Any other verification failure (a bad signature, say).
inline constexpr base::Sentinel kTLSVerification{"tls: failed to verify certificate"};
// The handshake failed for a reason other than the certificate.
inline constexpr base::Sentinel kTLSHandshake{"tls: handshake failed"};

// Loads OpenSSL's TLS library once, without reading any OpenSSL configuration
// file, so the device behaves the same whatever files it carries.
void InitOpenSSL();

// A set of trusted root certificates: optionally the system's roots (OpenSSL's
// default verify locations, which honour SSL_CERT_FILE and SSL_CERT_DIR) plus
// certificates of our own. Immutable once shared. The system's roots are read
// at the first handshake that trusts the pool and kept for every later one, so
// a pool kept for the life of the process reads them once; a new pool reads
// them afresh.
class CertPool {
 public:
  ~CertPool();
  // The system roots.
  static std::shared_ptr<const CertPool> System();
  // No roots at all.
  static std::shared_ptr<const CertPool> Empty();
  // A new pool holding this pool's roots plus every certificate of the PEM
  // text; the count added is what the text held. Fails only on PEM that
  // cannot be read at all.
  base::Result<std::shared_ptr<const CertPool>> WithPEM(std::string_view pem, int* added) const;
  // The subjects of the pool's own certificates, in OpenSSL's one-line form
  // ("CN = ISRG Root X1, ..." as "C=US, O=..., CN=..."), system roots aside.
  std::vector<std::string> Subjects() const;
  bool IncludesSystem() const { return system_; }

  struct Certs;  // the pool's own certificates

 private:
  friend class TLSSession;
  CertPool(bool system, std::shared_ptr<Certs> certs) : system_(system), certs_(std::move(certs)) {}
  bool system_;
  std::shared_ptr<Certs> certs_;
};

enum class TLSVersion { k12, k13 };

struct TLSConfig {
  std::shared_ptr<const CertPool> Roots;  // none means CertPool::System()
  TLSVersion MinVersion = TLSVersion::k12;
};

// Runs a client handshake over raw within the context and returns the
// encrypted stream. The server's chain must lead to one of the roots and name
// serverName: a DNS name (also sent as SNI) or an IP literal, matched against
// the certificate's IP address entries as standard clients do. Errors:
// "tls: <host>: <cause>", the cause being one of the sentinels above, the
// context's error or the raw stream's error.
base::Result<std::unique_ptr<Stream>> TLSClient(const base::Context& ctx,
                                                std::unique_ptr<Stream> raw,
                                                const std::string& serverName,
                                                const TLSConfig& config);

// Opens a TCP connection to host:port. network is "tcp", "tcp4" or "tcp6".
using ContextDial = std::function<base::Result<std::unique_ptr<Stream>>(
    const base::Context& ctx, std::string_view network, const std::string& host, uint16_t port)>;

// Resolves host through the resolver (an IP literal is used as it is) and
// connects to its addresses in turn until one answers, each attempt bounded by
// connectTimeout when it is not zero. keepAlive, when not zero, turns TCP
// keep-alive probes on at that period. The first failure is returned:
// the lookup's error, or "dial tcp <addr>: <cause>". The clock times the
// attempts and the sockets, and must outlive the dial function.
ContextDial ResolvingDial(std::shared_ptr<const Resolver> resolver, platform::Clock& clock,
                          std::chrono::nanoseconds connectTimeout = {},
                          std::chrono::nanoseconds keepAlive = {});

// An HTTP client transport: plain "http" and TLS "https" over the dial
// function. Proxy settings of the environment play no part.
Dialer HTTPDialer(ContextDial dial, TLSConfig tls);

}  // namespace inkrelay::net
