#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace inkrelay::pairing {

// The bodies of the pairing service's replies. The enrollment and the reporter
// read every reply through these, and nothing in a body is trusted: a reply
// that does not hold what its request asked for is an error, never a default.

// Errors of a reply body that does not hold what was asked for.
inline constexpr char kEnrollmentResponseInvalid[] = "enrollment response invalid";
inline constexpr char kPairingResponseInvalid[] = "pairing response invalid";
inline constexpr char kPairingInvitationInvalid[] = "pairing invitation invalid";
inline constexpr char kPairingShortCodeInvalid[] = "pairing short code invalid";

// True when s is min to max characters of A-Z, a-z, 0-9, '_' and '-'.
bool URLSafeToken(std::string_view s, size_t min, size_t max);

// Checks the body of an enrollment reply with status 200: one JSON object
// whose "enrolled" is true and whose "deviceId" is deviceID. Error:
// kEnrollmentResponseInvalid.
base::Error DecodeEnrollmentReply(std::string_view body, std::string_view deviceID);

// What a report reply with status 200 holds.
struct PairingReportReply {
  bool Accepted = false;
  bool Stopped = false;
  std::string PairToken;  // empty, or 43 URL-safe characters
  std::string ShortCode;  // empty, or six digits beside a token
  int64_t ExpiresAt = 0;  // milliseconds since the epoch
};

// Decodes the body of a report reply with status 200 to a report of kind
// ("heartbeat", "invitation"; any other kind is a stop). One JSON object with
// the optional members "accepted", "stopped" (booleans), "pairToken",
// "shortCode" (strings) and "expiresAt" (a 64-bit integer); null reads as
// absent and unknown members are ignored. A heartbeat must be accepted, an
// invitation accepted with a token, a stop stopped. Errors:
// kPairingInvitationInvalid (a malformed token), kPairingShortCodeInvalid (a
// malformed code, or a code without a token), kPairingResponseInvalid (the rest).
base::Result<PairingReportReply> DecodePairingReportReply(std::string_view kind,
                                                          std::string_view body);

// Whether the body of a report reply with status 400 names the session as
// invalid ({"error":"invalid_session"}): a service that takes only shorter
// max ages answers so.
bool InvalidSessionRefusal(std::string_view body);

}  // namespace inkrelay::pairing
