#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace inkrelay::hub {

// What a device proves on every call: its id and a hash of its secret
// (SecretHash of credentials.h). The store never sees the secret itself.
struct DeviceCredential {
  std::string DeviceID;
  std::string SecretHash;
};

struct DeviceRecord {
  std::string ID;
  std::string Name;
  std::string Model;
};

// Where the device's receiver can be reached now, as its heartbeat said.
struct Presence {
  std::string SessionID;
  std::string LocalURL;
  std::string Ticket;
  int64_t ExpiresAtMs = 0;  // bounded by the heartbeat's maximum age
};

// A fresh invitation: the token travels to the device once and is kept only
// as its hash; the six-digit code is kept as it is, to be found by a browser.
struct NewInvitation {
  std::string Token;
  std::string TokenHash;
  std::string Code;
  int64_t ExpiresAtMs = 0;
};
// Makes a new invitation (new random token and code) each time it is called;
// the store calls it again when the code is taken by another live invitation.
using InvitationMinter = std::function<base::Result<NewInvitation>()>;

enum class EnrollOutcome {
  kEnrolled,        // new, or the same secret again (name and model refreshed)
  kSecretMismatch,  // the id is bound to another secret
};

enum class ReportOutcome {
  kAccepted,
  kUnauthorized,  // no such device, or another secret
  kReplayed,      // the sequence number is not above the highest one seen
};

struct ReportResult {
  ReportOutcome Outcome = ReportOutcome::kAccepted;
  // An invitation the reply must carry: minted for an invitation report, or
  // for a heartbeat that answers an invitation asked for before the session
  // was known.
  std::optional<NewInvitation> Invitation;
};

// A device as a browser that added it sees it.
struct Located {
  DeviceRecord Device;
  std::optional<Presence> Live;  // present only while the device's reports hold
  int64_t LastSeenMs = 0;        // the device's latest accepted report; 0 if none
};

// How many wrong adding codes the store lets through, in one-minute windows.
struct GuessLimits {
  int64_t PerClient = 10;  // per client address (IPv6: per /64)
  int64_t Total = 60;      // across every client
  // A live code retires once this many wrong guesses, from anyone, were made
  // after it was minted: each one had a chance of one in a million to hit it.
  int64_t PerCode = 1000;
};

struct RedeemResult {
  enum class Kind {
    kRedeemed,
    kInvalid,        // unknown, expired, used or retired: never which
    kClientLimited,  // this client's wrong guesses reached the limit
    kTotalLimited,   // everyone's wrong guesses reached the limit
  };
  Kind Outcome = Kind::kInvalid;
  int64_t RetryAtMs = 0;  // for the limits: when the window ends
  Located Device;         // for kRedeemed
};

// Everything the hub keeps. Every fact lives here, so several hub processes
// may share one store. Implementations are thread-safe; failures of the
// storage itself are errors, refusals are outcomes.
class Store {
 public:
  virtual ~Store() = default;

  // Binds the id to the secret on first enrollment.
  virtual base::Result<EnrollOutcome> Enroll(const DeviceCredential& device,
                                             const std::string& name, const std::string& model,
                                             int64_t nowMs) = 0;
  // Records the presence and the sequence number, in one statement when no
  // invitation is waiting for this heartbeat.
  virtual base::Result<ReportResult> Heartbeat(const DeviceCredential& device, uint64_t sequence,
                                               const Presence& presence, int64_t nowMs,
                                               const InvitationMinter& mint) = 0;
  // Mints an invitation for the device's live session sessionID, retiring the
  // device's earlier ones. When that session is not live (no heartbeat for
  // it yet), the invitation waits for the heartbeat that makes it live.
  virtual base::Result<ReportResult> Invite(const DeviceCredential& device, uint64_t sequence,
                                            const std::string& sessionID, int64_t nowMs,
                                            const InvitationMinter& mint) = 0;
  // Ends the device's presence.
  virtual base::Result<ReportOutcome> Stop(const DeviceCredential& device, uint64_t sequence,
                                           int64_t nowMs) = 0;

  // Redeems a live code under the store's guessing limits; a success uses the
  // invitation up and adds the browser key (its hash) for the device.
  virtual base::Result<RedeemResult> RedeemCode(const std::string& code, const std::string& client,
                                                const std::string& keyHash, int64_t nowMs) = 0;
  // The same for the pairing token of the QR link (its hash).
  virtual base::Result<RedeemResult> RedeemToken(const std::string& tokenHash,
                                                 const std::string& keyHash, int64_t nowMs) = 0;
  // The device a browser key was given for; none for an unknown key.
  virtual base::Result<std::optional<Located>> Locate(const std::string& keyHash,
                                                      int64_t nowMs) = 0;
  // Removes a browser key; false when it was unknown.
  virtual base::Result<bool> Forget(const std::string& keyHash) = 0;
  // Removes what has expired: invitations, presence (with its ticket),
  // finished attempt windows, browser keys unused for a long time.
  virtual base::Error Sweep(int64_t nowMs) = 0;
};

}  // namespace inkrelay::hub
