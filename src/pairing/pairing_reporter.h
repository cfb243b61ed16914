#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/signal.h"
#include "net/client.h"
#include "pairing/pairing_replies.h"

namespace inkrelay::platform {
class Clock;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::pairing {

// The protocol with the remote pairing service: enrollment of the device's
// identity, then heartbeats that tell the service where the receiver is,
// invitations (a pairing token and a six-digit adding code) on demand, and a
// stop report when the receiver can no longer be reached. Every exchange is a
// JSON POST with the device secret as bearer token, bounded by 5 s.

// What the server lets the reporter advertise. A snapshot that is not
// available carries no other values.
struct PairingSnapshot {
  bool Available = false;
  bool Active = false;  // an upload or publication is in progress
  std::string LocalURL;
  std::string Ticket;
  std::chrono::system_clock::time_point IdleDeadline;
};

// An invitation from the service. ForDisplay marks one that answers an
// explicit request for the screen.
struct PairingInvitation {
  std::string Token;      // 43 URL-safe characters
  std::string ShortCode;  // six digits
  int64_t ExpiresAt = 0;  // milliseconds since the epoch
  bool ForDisplay = false;
};

// Builds the HTTP transport for an endpoint: in the product, the pairing
// transport of the process (PairingTransports, built where the executable is
// wired, with its status words logged).
using TransportFactory = std::function<base::Result<net::Dialer>(std::string_view endpoint)>;

struct PairingEnrollmentConfig {
  std::string Endpoint;
  std::string DeviceID;
  std::string Secret;
  std::string Name;
  std::string Model;
  // Plain HTTP to a loopback IP literal; false in the receiver.
  bool AllowLoopbackHTTP = false;
  TransportFactory Transport;  // required
  // The clock of the exchange's 5 s bound; required.
  std::shared_ptr<platform::Clock> Clock;
};

// A refused enrollment: "enrollment HTTP status %d".
struct PairingEnrollmentHTTPError {
  int Status = 0;
};
// The status of a refused enrollment carried by err, if any.
std::optional<int> EnrollmentHTTPStatus(const base::Error& err);

// Enrolls the identity. Errors: "invalid enrollment endpoint", "enrollment
// endpoint requires HTTPS", "invalid enrollment identity", "enrollment request
// invalid", the transport's construction error, the transport diagnostic of a
// failed exchange (its code as the text), "enrollment HTTP status %d" for any
// status but 200 (whatever its body), and "enrollment response invalid".
base::Error EnrollPairingDevice(const base::Context& ctx, const PairingEnrollmentConfig& config);
// The status word of an enrollment failure: "enrollment_http_<status>",
// "enrollment_<transport code>", "enrollment_response_invalid",
// "enrollment_endpoint_invalid", "enrollment_identity_invalid",
// "enrollment_request_invalid" or "enrollment_failure_unclassified".
std::string pairingEnrollmentDiagnostic(const base::Error& err);

struct PairingReporterConfig {
  std::string Endpoint;
  std::string DeviceID;
  std::string Secret;
  bool AllowLoopbackHTTP = false;
  std::function<PairingSnapshot()> Snapshot;
  std::function<base::Result<uint64_t>()> NextSequence;
  std::function<void(const std::string& token)> Invitation;           // optional
  std::function<void(const PairingInvitation&)> InvitationDetails;  // optional
  std::function<void(std::string_view word)> Status;                 // optional
  TransportFactory Transport;  // required
  // The clock of the ticks and deadlines and the source of session ids;
  // required.
  std::shared_ptr<platform::Clock> Clock;
  std::shared_ptr<platform::Random> Random;
};

// Whether a snapshot may be advertised: an "http" local URL without user
// information, query or fragment, an empty or "/" path, on a private or
// loopback IPv4 literal (IPv4-mapped IPv6 included), and a ticket of 12 to 128
// URL-safe characters.
bool validPairingSnapshot(const PairingSnapshot& snapshot);

// The status word of a failed report of kind ("heartbeat", "invitation",
// "stop"): "<kind>_http_<status>", "<kind>_<transport code>",
// "<kind>_response_invalid", "<kind>_sequence_unavailable" or
// "<kind>_failure_unclassified"; "report_failure_unclassified" for another kind.
std::string pairingReportDiagnostic(std::string_view kind, const base::Error& err);

// The reporter of one pairing coordinator. Run reports every 10 s while the
// snapshot is advertisable; RequestInvitation may be called from any thread.
class PairingReporter {
 public:
  // The endpoint keeps only its scheme and host. Errors: "invalid pairing
  // endpoint", "pairing endpoint requires HTTPS", "invalid pairing reporter
  // configuration", or the transport's construction error.
  static base::Result<std::unique_ptr<PairingReporter>> New(PairingReporterConfig config);

  // Runs until ctx ends (success). Errors: "pairing reporter already running",
  // "pairing session unavailable" (no random session id), "pairing source
  // session changed" (the receiver's ticket changed under the reporter).
  base::Error Run(const base::Context& ctx);
  // Wakes a running loop to fetch an invitation; false when not running or a
  // request is already pending. Never blocks.
  bool RequestInvitation();

  // The endpoint's scheme and host, as every request uses them.
  const std::string& Endpoint() const { return endpoint_; }

 private:
  PairingReporter(PairingReporterConfig config, std::string endpoint, net::Dialer dialer);

  base::Result<PairingReportReply> report(const base::Context& ctx, std::string_view kind, int64_t maxAge,
                             const std::string& sessionID, const PairingSnapshot* snapshot,
                             int64_t expiresAt);
  void status(std::string_view word) const;
  base::Result<std::string> newSessionID();
  // Sends the stop report outside the run's context; "offline" on success.
  void sendStop();

  PairingReporterConfig config_;
  const std::string endpoint_;
  net::Client client_;
  std::atomic<bool> running_{false};
  base::Signal refreshInvitation_;
};

base::Result<std::unique_ptr<PairingReporter>> NewPairingReporter(PairingReporterConfig config);

}  // namespace inkrelay::pairing
