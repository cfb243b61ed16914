/*
 * Builds the HTTP dialers used to reach the pairing service and turns their failures into short
 * diagnostic codes. newPairingTransport parses the endpoint and, only for https to the pairing
 * host, combines a trust pool with a dialer wrapped by withPairingDNSFallback. pairingRoots builds
 * that pool once, from the system roots plus the additional PEM roots through addPairingRoots. The
 * fallback retries a failed system lookup through the public resolver and reports each step as a
 * status word. diagnosticCode classifies errors in a fixed order, and a code already attached by
 * AsError is recovered by PairingDiagnosticCode first, so it survives wrapping.
 */
#include "pairing/pairing_transport.h"

#include <strings.h>

#include <cerrno>

#include "build_config.h"
#include "net/url.h"
#include "pairing/pairing_roots.h"

namespace inkrelay::pairing {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Marks the errors made by pairingDiagnosticError::AsError.
constexpr base::Sentinel kPairingDiagnostic{"pairing transport diagnostic"};

// The length check comes first so strncasecmp never reads past either view, as string_views need
// not end in NUL; for example "PAIRING.test" matches "pairing.test".
bool sameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Order decides the code when an error matches several sentinels: cancellation first, then TLS
// causes, then DNS, then the generic time-outs and errno, so a DNS time-out that also carried
// ETIMEDOUT would still report "dns_timeout".
std::string diagnosticCode(const Error& err) {
  if (err.Is(base::kCanceled)) return "canceled";
  if (err.Is(net::kTLSUnknownAuthority)) return "tls_unknown_authority";
  if (err.Is(net::kTLSCertificateTime)) return "tls_certificate_time_invalid";
  if (err.Is(net::kTLSCertificateInvalid)) return "tls_certificate_invalid";
  if (err.Is(net::kTLSHostname)) return "tls_hostname_invalid";
  if (err.Is(net::kTLSVerification)) return "tls_verification_failed";
  if (err.Is(net::kDNSTimeout)) return "dns_timeout";
  if (err.Is(net::kDNSNotFound)) return "dns_not_found";
  if (err.Is(net::kDNSTemporary)) return "dns_temporary";
  if (err.Is(net::kDNSFailed)) return "dns_failed";
  if (err.Is(base::kDeadlineExceeded) || err.Is(net::kTimeout) ||
      base::ErrnoOf(err) == ETIMEDOUT) {
    return "timeout";
  }
  // Any remaining error with a nonzero errno, such as a refused connect, counts as an I/O failure,
  // as do closed connections and failed handshakes such as a server offering only TLS below 1.2.
  if (base::ErrnoOf(err) != 0 || err.Is(net::kConnectionClosed) || err.Is(net::kTLSHandshake)) {
    return "network_io_failed";
  }
  return "transport_other";
}

}  // namespace

// The code becomes the error's own text and the sentinel is joined as its cause, which is exactly
// the shape PairingDiagnosticCode looks for.
Error pairingDiagnosticError::AsError() const { return Error::Join(Code, {kPairingDiagnostic}); }

// An attached code wins over reclassification, so an error passed through twice keeps its code
// instead of becoming "transport_other".
pairingDiagnosticError pairingTransportDiagnostic(const Error& err) {
  if (auto code = PairingDiagnosticCode(err)) return {*code};
  return {diagnosticCode(err)};
}

std::optional<std::string> PairingDiagnosticCode(const Error& err) {
  // The marked node is the one whose only cause is the marker itself.
  for (Error e = err; e; e = e.Cause()) {
    Error cause = e.Cause();
    // A node qualifies only when its cause is the bare marker (no further cause, same sentinel,
    // same text) and its own text differs from the marker's, so base::Error::Text("timeout") alone
    // yields no code.
    if (cause && !cause.Cause() && cause.Is(kPairingDiagnostic) &&
        cause.text() == kPairingDiagnostic.text && e.text() != cause.text()) {
      return e.text();
    }
  }
  return std::nullopt;
}

// The logger is captured by copy, so the returned function does not refer to the caller's log
// object.
PairingStatus PairingStatusLogger(const base::Logger& log) {
  return [log](std::string_view word) { log.Printf("pairing: {}", word); };
}

PairingTransportEnv::PairingTransportEnv()
    : PairingHost(buildconfig::kPublicHost),
      PublicResolver(buildconfig::kPublicResolver),
      AdditionalRootsPEM(kPairingRootsPEM) {}

Result<std::shared_ptr<const net::CertPool>> addPairingRoots(
    std::shared_ptr<const net::CertPool> pool, std::string_view pem) {
  // A null pool becomes an empty one, so pem alone is the trust and the result reports no system
  // roots.
  if (!pool) pool = net::CertPool::Empty();
  int added = 0;
  auto with = pool->WithPEM(pem, &added);
  // Zero added certificates counts as failure, so an empty or garbled pem cannot pass while
  // leaving the pool as it was.
  if (!with || added == 0) return Fail(Error::Text("pairing trust unavailable"));
  return with;
}

net::ContextDial withPairingDNSFallback(net::ContextDial normal,
                                        std::chrono::nanoseconds firstAttempt,
                                        PairingStatus status, net::ContextDial fallback,
                                        std::string pairingHost, uint16_t pairingPort) {
  // Every argument is captured by copy, so the returned dialer does not depend on this call's
  // parameters staying alive.
  return [=](const base::Context& ctx, std::string_view network, const std::string& host,
             uint16_t port) -> Result<std::unique_ptr<net::Stream>> {
    const bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
    // Anything other than TCP to exactly the pairing host and port goes to normal with only the
    // caller's ctx and no status words.
    if (!tcp || port != pairingPort || !sameHost(host, pairingHost)) {
      return normal(ctx, network, host, port);
    }
    auto report = [&](const std::string& word) {
      if (status) status(word);
    };
    // The first attempt gets its own deadline of firstAttempt under ctx; the child context is
    // cancelled right after the call, whatever its outcome.
    auto first = base::Context::WithTimeout(ctx, firstAttempt);
    auto conn = normal(first.ctx, network, host, port);
    first.cancel();
    if (conn) return conn;
    // Only a failed lookup is worth a second resolver: a refused or timed-out
    // connection to a resolved address would fail the same way again.
    if (ctx.Done() || !net::IsDNSError(conn.error())) return conn;
    // The system failure is reported with a "system_" prefix, so an NXDOMAIN gives
    // "system_dns_not_found" before "dns_fallback_attempt".
    report("system_" + pairingTransportDiagnostic(conn.error()).Code);
    report("dns_fallback_attempt");
    // The second try runs under the caller's ctx, not the first attempt's deadline, so it is not
    // cut short by firstAttempt.
    auto second = fallback(ctx, network, host, port);
    // Exactly one outcome word follows, such as "dns_fallback_dns_not_found", and the fallback's
    // result rather than the first failure is returned.
    report(second ? std::string("dns_fallback_tcp_connected")
                  : "dns_fallback_" + pairingTransportDiagnostic(second.error()).Code);
    return second;
  };
}

std::shared_ptr<const net::Resolver> pairingPublicResolver(const std::string& publicResolver,
                                                           uint16_t port) {
  return std::make_shared<const net::Resolver>(
      net::ResolverConfig{.Servers = {publicResolver}, .Port = port});
}

std::shared_ptr<const net::Resolver> comparisonResolver(const std::string& server, bool tcpOnly,
                                                        uint16_t port) {
  return std::make_shared<const net::Resolver>(
      net::ResolverConfig{.Servers = {server}, .Port = port, .TCPOnly = tcpOnly});
}

// trust_ starts out as the failure so it holds a defined value until call_once overwrites it.
PairingTransports::PairingTransports(PairingTransportEnv env)
    : env_(std::move(env)), trust_(Fail(Error::Text("pairing trust unavailable"))) {}

Result<std::shared_ptr<const net::CertPool>> PairingTransports::pairingRoots() {
  // Concurrent first callers wait for one build; a failed build is stored and returned to every
  // later caller, not retried, and the system roots are read only at that moment.
  std::call_once(trustOnce_, [this] {
    net::InitOpenSSL();
    trust_ = addPairingRoots(net::CertPool::System(), env_.AdditionalRootsPEM);
  });
  return trust_;
}

Result<net::Dialer> PairingTransports::newPairingTransport(std::string_view endpoint,
                                                          platform::Clock& clock) {
  auto url = net::ParseHTTPURL(endpoint);
  if (!url) return Fail(Error::Text("invalid pairing endpoint"));
  // The plain dialer uses the system resolver configuration; it serves every non-pairing endpoint
  // and makes the first attempt for the pairing host.
  net::ContextDial plain =
      net::ResolvingDial(std::make_shared<const net::Resolver>(env_.SystemDNS), clock);
  // Only https to the pairing host, letter case ignored, needs the extra roots, so a trust failure
  // can never block plain http or any other host.
  if (url->Scheme != "https" || !sameHost(net::Hostname(*url), env_.PairingHost)) {
    return net::HTTPDialer(std::move(plain), net::TLSConfig{});
  }
  auto roots = pairingRoots();
  if (!roots) return Fail(roots.error());
  net::ContextDial fallback = net::ResolvingDial(
      pairingPublicResolver(env_.PublicResolver, env_.PublicResolverPort), clock,
      env_.FallbackConnectTimeout, env_.FallbackKeepAlive);
  net::ContextDial dial = withPairingDNSFallback(std::move(plain), env_.FirstAttempt, env_.Status,
                                                 std::move(fallback), env_.PairingHost,
                                                 env_.PairingPort);
  // The pairing host gets the extended pool and at least TLS 1.2; a server offering only older
  // versions fails the handshake.
  return net::HTTPDialer(std::move(dial),
                         net::TLSConfig{.Roots = *roots, .MinVersion = net::TLSVersion::k12});
}

}  // namespace inkrelay::pairing
