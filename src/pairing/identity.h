#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace inkrelay::pairing {

// The largest identity file that is read.
inline constexpr size_t kMaxDeviceIdentityBytes = 16384;

// The device's durable identity: a random id that names it to the pairing
// service and to the user, and a random secret that authenticates its requests.
// The secret must never reach a log line or an error text.
struct deviceIdentity {
  int64_t Version = 0;
  std::string ID;
  std::string Secret;
  // Empty stands for the zero time, which no valid identity holds.
  std::optional<std::chrono::system_clock::time_point> CreatedAt;
  // Set once the pairing sequence exists for this identity.
  bool PairingInitialized = false;

  bool operator==(const deviceIdentity&) const = default;
};

// True when s is 16 to 128 characters of A-Z, a-z, 0-9, '_' and '-', the form of
// every device id.
bool ValidDeviceID(std::string_view s);

// Checks version, id, secret and creation time in that order; the first failure
// wins: "unsupported device identity version %d", "stored device identity id is
// invalid", "stored device identity secret is invalid", "stored device identity
// creation time is invalid".
base::Error validateDeviceIdentity(const deviceIdentity& identity);

// The identity file's text: two-space indented JSON with "version", "id",
// "secret", "createdAt" (RFC 3339 in UTC) and, only when true,
// "pairingInitialized", in that order, followed by a line feed.
std::string EncodeDeviceIdentity(const deviceIdentity& identity);
// Reads the identity file's text. A missing or null member reads as its zero
// value and unknown members are ignored; anything that is not one JSON object
// with members of the right types fails as "decode stored device identity: %w".
// The decoded identity is then validated and validation errors are returned
// as they are.
base::Result<deviceIdentity> DecodeDeviceIdentity(std::string_view text);

// Returns the identity stored at identityPath or, when that file does not
// exist, creates one: its id is the one in the legacy file at legacyIDPath
// (white space around it ignored) when that file exists, else a new random
// 24-character id; the secret is always a new random 43-character token and
// createdAt is the clock's current time. A new identity is written atomically
// with mode 0600, its directory created with mode 0755 when missing; it is not
// flushed to storage here. An empty identityPath keeps the new identity in
// memory only; an empty legacyIDPath means there is no legacy id. The legacy
// file is never written or removed.
// Errors: "stored device identity is unexpectedly large" (over
// kMaxDeviceIdentityBytes), the decoding and validation errors above,
// "stored legacy device id is invalid", and the errors of the file system and
// the random source as they report them.
base::Result<deviceIdentity> loadOrCreateDeviceIdentity(platform::FileSystem& fs,
                                                        platform::Random& random,
                                                        platform::Clock& clock,
                                                        const std::string& identityPath,
                                                        const std::string& legacyIDPath);

// The start-up consistency check between the identity file and the pairing
// sequence file. It passes when the identity path exists (without following a
// link; its content is checked when pairing opens) and on a first run, when
// neither exists. Errors: "invalid pairing state paths" (a path empty, or both
// the same path), "pairing identity missing; explicit recovery required" (no
// identity while the sequence path exists or cannot be examined: a sequence
// without its identity could hand out numbers again under a new one),
// "pairing identity unavailable" (the identity path cannot be examined).
base::Error CheckPairingIdentityBeforeStart(platform::FileSystem& fs,
                                            const std::string& identityPath,
                                            const std::string& sequencePath);

}  // namespace inkrelay::pairing
