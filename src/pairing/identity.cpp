/*
 * Keeps the device's pairing identity, which holds a version, an id, a secret, a creation time and
 * an initialized flag, stored as indented JSON. loadOrCreateDeviceIdentity reads the stored file
 * under a size cap and decodes it. Only when that file does not exist does it build a new
 * identity, reusing a valid legacy id or drawing a random one, then create the directory and write
 * the file atomically. Decoding parses strict JSON, fills members by type and then validates, so
 * stored and new identities meet the same rules. CheckPairingIdentityBeforeStart refuses a start
 * when the identity is missing but the sequence file exists.
 */
#include "pairing/identity.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <span>

#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time_text.h"
#include "platform/files.h"

namespace inkrelay::pairing {

using base::Error;
using base::Fail;
using base::OrderedJson;
using base::Result;

namespace {

// Both lengths fit validToken's range: at least 16 for ids, at least 32 for secrets, at most 128.
constexpr size_t kIDRandomBytes = 18;      // 24 base64url characters
constexpr size_t kSecretRandomBytes = 32;  // 43 base64url characters
// A legacy id file holds one id of at most 128 characters; anything this large
// is not one, and reading it whole would only cost memory.
constexpr size_t kMaxLegacyIDBytes = 4096;
// How the zero time is written, and the only way it can be read back: the
// clock cannot hold year 1.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// Accepts minLength to 128 bytes drawn from A-Z, a-z, 0-9, '_' and '-', the base64url alphabet
// without padding.
bool validToken(std::string_view s, size_t minLength) {
  if (s.size() < minLength || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Reads the file from its start until end of file or until limit bytes are in
// hand, so one byte more than a caller accepts tells an oversized file apart.
Result<std::string> readUpTo(platform::FileSystem& fs, const std::string& path, size_t limit) {
  Result<int> fd = fs.Open(path, O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  // Nothing was written through this descriptor, so its close cannot lose data.
  platform::UniqueFd file(fs, *fd);
  // The buffer is sized to limit up front and shrunk to what was read; short reads keep looping.
  std::string bytes(limit, '\0');
  size_t used = 0;
  while (used < limit) {
    Result<size_t> n = fs.Read(
        file.get(), std::span(reinterpret_cast<uint8_t*>(bytes.data()) + used, limit - used));
    // Read errors are wrapped with the path, while open errors go back unchanged for the callers'
    // kNotExist checks.
    if (!n) return Fail(Error::Wrap(path, n.error()));
    // Zero bytes means end of file; a file of at least limit bytes instead stops on the loop
    // condition.
    if (*n == 0) break;
    used += *n;
  }
  bytes.resize(used);
  return bytes;
}

Error memberTypeError(std::string_view name, std::string_view type) {
  return Error::Text(fmt::format("member \"{}\" is not {}", name, type));
}

// Fills identity from the decoded object; a missing or null member keeps its
// zero value, as the validation that follows expects.
Error readMembers(const OrderedJson& v, deviceIdentity& identity) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Error::Text("JSON value is not an object");
  if (auto it = v.find("version"); it != v.end() && !it->is_null()) {
    // Unsigned values above INT64_MAX are rejected before get<int64_t> could turn them negative;
    // non-integral numbers fail is_number_integer.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()})) {
      return memberTypeError("version", "an integer");
    }
    identity.Version = it->get<int64_t>();
  }
  // Both string members share one check through pointers to identity's fields.
  for (auto [name, field] :
       {std::pair{"id", &identity.ID}, std::pair{"secret", &identity.Secret}}) {
    if (auto it = v.find(name); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return memberTypeError(name, "a string");
      *field = it->get<std::string>();
    }
  }
  if (auto it = v.find("createdAt"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return memberTypeError("createdAt", "a string");
    const std::string& text = it->get_ref<const std::string&>();
    // The zero-time text leaves CreatedAt unset, which validation then rejects; any other text
    // must parse as RFC 3339.
    if (text != kZeroTimeText) {
      Result<std::chrono::system_clock::time_point> t = base::ParseRFC3339(text);
      if (!t) return t.error();
      identity.CreatedAt = *t;
    }
  }
  if (auto it = v.find("pairingInitialized"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return memberTypeError("pairingInitialized", "a boolean");
    identity.PairingInitialized = it->get<bool>();
  }
  return {};
}

// The identity to create when none is stored. The legacy file keeps an older
// installation's id, so a device the service already knows stays the same device.
Result<deviceIdentity> newIdentity(platform::FileSystem& fs, platform::Random& random,
                                   platform::Clock& clock, const std::string& legacyIDPath) {
  std::string id;
  if (!legacyIDPath.empty()) {
    Result<std::string> legacy = readUpTo(fs, legacyIDPath, kMaxLegacyIDBytes + 1);
    if (legacy) {
      id = base::TrimSpace(*legacy);
      // An oversized file, or one whose trimmed text is empty or invalid, is an error rather than
      // a reason to draw a random id.
      if (legacy->size() > kMaxLegacyIDBytes || !ValidDeviceID(id)) {
        return Fail(Error::Text("stored legacy device id is invalid"));
      }
    } else if (!legacy.error().Is(base::kNotExist)) {
      return Fail(legacy.error());
    }
  }
  if (id.empty()) {
    Result<std::string> token = platform::randomToken(random, kIDRandomBytes);
    if (!token) return Fail(token.error());
    id = std::move(*token);
  }
  Result<std::string> secret = platform::randomToken(random, kSecretRandomBytes);
  if (!secret) return Fail(secret.error());
  deviceIdentity identity{.Version = 1,
                          .ID = std::move(id),
                          .Secret = std::move(*secret),
                          .CreatedAt = clock.Now(),
                          .PairingInitialized = false};
  // The new identity passes the same validation as a stored one.
  if (Error err = validateDeviceIdentity(identity)) return Fail(err);
  return identity;
}

}  // namespace

bool ValidDeviceID(std::string_view s) { return validToken(s, 16); }

Error validateDeviceIdentity(const deviceIdentity& identity) {
  // Only version 1 is accepted.
  if (identity.Version != 1) {
    return Error::Text(fmt::format("unsupported device identity version {}", identity.Version));
  }
  if (!ValidDeviceID(identity.ID)) return Error::Text("stored device identity id is invalid");
  if (!validToken(identity.Secret, 32)) {
    return Error::Text("stored device identity secret is invalid");
  }
  // An unset creation time fails here, including one read from the zero-time text.
  if (!identity.CreatedAt) return Error::Text("stored device identity creation time is invalid");
  return {};
}

std::string EncodeDeviceIdentity(const deviceIdentity& identity) {
  OrderedJson v;
  v["version"] = identity.Version;
  v["id"] = identity.ID;
  v["secret"] = identity.Secret;
  // An unset time is written as the zero-time text, which decoding reads back as unset.
  v["createdAt"] =
      identity.CreatedAt ? base::FormatRFC3339(*identity.CreatedAt) : std::string(kZeroTimeText);
  // The flag is written only when true; decoding a missing member leaves it false, so both values
  // survive a round trip.
  if (identity.PairingInitialized) v["pairingInitialized"] = true;
  return base::IndentedJSON(v) + "\n";
}

Result<deviceIdentity> DecodeDeviceIdentity(std::string_view text) {
  Result<OrderedJson> v = base::ParseStrictJSON(text);
  // Parse and member errors share one wrapping context; validation errors are returned as they
  // are.
  if (!v) return Fail(Error::Wrap("decode stored device identity", v.error()));
  deviceIdentity identity;
  if (Error err = readMembers(*v, identity)) {
    return Fail(Error::Wrap("decode stored device identity", err));
  }
  if (Error err = validateDeviceIdentity(identity)) return Fail(err);
  return identity;
}

Result<deviceIdentity> loadOrCreateDeviceIdentity(platform::FileSystem& fs,
                                                  platform::Random& random, platform::Clock& clock,
                                                  const std::string& identityPath,
                                                  const std::string& legacyIDPath) {
  if (!identityPath.empty()) {
    // Reading one byte past the cap lets a larger file be told apart from one exactly at the cap.
    Result<std::string> stored = readUpTo(fs, identityPath, kMaxDeviceIdentityBytes + 1);
    if (stored) {
      if (stored->size() > kMaxDeviceIdentityBytes) {
        return Fail(Error::Text("stored device identity is unexpectedly large"));
      }
      // A stored file that fails to decode is returned as an error and never replaced by a new
      // identity.
      return DecodeDeviceIdentity(*stored);
    }
    // Only a missing file leads on to creating an identity; any other read error stops here.
    if (!stored.error().Is(base::kNotExist)) return Fail(stored.error());
  }
  Result<deviceIdentity> identity = newIdentity(fs, random, clock, legacyIDPath);
  // With an empty identityPath the new identity is returned without being stored.
  if (!identity || identityPath.empty()) return identity;
  if (Error err = platform::MkdirAll(fs, base::DirPath(identityPath), 0755)) return Fail(err);
  // Mode 0600 leaves the file holding the secret readable and writable by its owner only.
  if (Error err = platform::writeFileAtomically(fs, random, identityPath,
                                                EncodeDeviceIdentity(*identity), 0600)) {
    return Fail(err);
  }
  return identity;
}

Error CheckPairingIdentityBeforeStart(platform::FileSystem& fs, const std::string& identityPath,
                                      const std::string& sequencePath) {
  // Both paths must be set and must differ after cleaning.
  if (identityPath.empty() || sequencePath.empty() ||
      base::CleanPath(identityPath) == base::CleanPath(sequencePath)) {
    return Error::Text("invalid pairing state paths");
  }
  // Lstat does not follow a symlink, so a link at the identity path counts as present.
  Result<platform::FileInfo> identity = fs.Lstat(identityPath);
  if (identity) return {};
  if (!identity.error().Is(base::kNotExist)) return Error::Text("pairing identity unavailable");
  Result<platform::FileInfo> sequence = fs.Lstat(sequencePath);
  // Neither file exists, which allows a start that will create the identity. A sequence file
  // without an identity, or a sequence path that cannot be checked, needs explicit recovery.
  if (!sequence && sequence.error().Is(base::kNotExist)) return {};
  return Error::Text("pairing identity missing; explicit recovery required");
}

}  // namespace inkrelay::pairing
