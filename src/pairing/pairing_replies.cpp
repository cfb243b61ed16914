/*
 * Checks the bodies of the pairing service's replies. Each body is parsed as strict JSON, and each
 * member is read through member, which refuses a wrong type. The rules for each kind of reply are
 * then applied. Every failure becomes one of the header's fixed error texts, so no text from a
 * body reaches an error.
 */
#include "pairing/pairing_replies.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "base/json.h"

namespace inkrelay::pairing {

using base::Error;
using base::Fail;
using base::Result;

namespace {

bool urlSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Exactly six ASCII digits. Other digit characters, or a sign, fail.
bool sixDigits(std::string_view s) {
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads an optional member of the given JSON type; null and absence are the zero value.
template <typename T>
bool member(const base::OrderedJson& v, const char* key, T& out) {
  // An absent or null member leaves out untouched, so the caller's default stands; false means the
  // member has the wrong JSON type.
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->template get<std::string>();
  } else {
    // An unsigned number past the signed range would read back negative.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->template get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()})) {
      return false;
    }
    // Example: 9223372036854775808 is an unsigned integer one past the largest int64 value, so it
    // is refused above instead of being stored negative.
    out = it->template get<int64_t>();
  }
  return true;
}

}  // namespace

bool URLSafeToken(std::string_view s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), urlSafe);
}

Error DecodeEnrollmentReply(std::string_view body, std::string_view deviceID) {
  auto decoded = base::ParseStrictJSON(body);
  bool enrolled = false;
  std::string id;
  // A missing "enrolled" reads as false and fails, and "deviceId" must equal deviceID byte for
  // byte.
  if (!decoded || !decoded->is_object() || !member(*decoded, "enrolled", enrolled) ||
      !member(*decoded, "deviceId", id) || !enrolled || id != deviceID) {
    return Error::Text(kEnrollmentResponseInvalid);
  }
  return {};
}

Result<PairingReportReply> DecodePairingReportReply(std::string_view kind, std::string_view body) {
  PairingReportReply r;
  auto decoded = base::ParseStrictJSON(body);
  if (!decoded || !decoded->is_object() || !member(*decoded, "accepted", r.Accepted) ||
      !member(*decoded, "stopped", r.Stopped) || !member(*decoded, "pairToken", r.PairToken) ||
      !member(*decoded, "shortCode", r.ShortCode) || !member(*decoded, "expiresAt", r.ExpiresAt)) {
    return Fail(Error::Text(kPairingResponseInvalid));
  }
  // The token is checked first, so a reply with both a bad token and a bad code fails as an
  // invalid invitation.
  if (!r.PairToken.empty() && !URLSafeToken(r.PairToken, 43, 43)) {
    return Fail(Error::Text(kPairingInvitationInvalid));
  }
  // A code is accepted only beside a token that has already passed the check above.
  if (!r.ShortCode.empty() && (!sixDigits(r.ShortCode) || r.PairToken.empty())) {
    return Fail(Error::Text(kPairingShortCodeInvalid));
  }
  // Any kind other than "heartbeat" or "invitation", "stop" included, needs "stopped" to be true.
  bool ok = kind == "heartbeat"    ? r.Accepted
            : kind == "invitation" ? r.Accepted && !r.PairToken.empty()
                                   : r.Stopped;
  if (!ok) return Fail(Error::Text(kPairingResponseInvalid));
  return r;
}

// Any body that is not an object holding the string "invalid_session" as "error" gives false, and
// the 400 stays a plain HTTP failure.
bool InvalidSessionRefusal(std::string_view body) {
  auto refusal = base::ParseStrictJSON(body);
  std::string code;
  return refusal && refusal->is_object() && member(*refusal, "error", code) &&
         code == "invalid_session";
}

}  // namespace inkrelay::pairing
