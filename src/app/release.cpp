/*
 * Parses the compiled release identity text of five '|'-separated fields: the two marker fields
 * must match exactly, the version and the key must fully match their patterns, and the sequence
 * must pass a separate numeric check. Each failure returns an error naming the identity or the
 * sequence, and `identity` is written only after every check has passed.
 */
#include "app/release.h"

#include "base/text.h"
#include <charconv>
#include <regex>
#include <vector>

namespace inkrelay::app {

namespace {

bool matches(std::string_view text, const std::regex& pattern) {
  return std::regex_match(text.begin(), text.end(), pattern);
}

}  // namespace

base::Error initializeReleaseIdentity(std::string_view compiled, ReleaseIdentity& identity) {
  if (compiled.empty()) return {};
  static const std::regex kVersion(R"(^\d{1,4}\.\d{1,4}\.\d{1,4}(?:-[A-Za-z0-9.-]{1,32})?$)");
  static const std::regex kKey("^[a-f0-9]{64}$");
  const base::Error invalidIdentity = base::Error::Text("invalid compiled receiver release identity");

  std::vector<std::string_view> f = base::Split(compiled, '|');
  if (f.size() != 5 || f[0] != "ZRQ_RECEIVER_RELEASE_V1" || f[4] != "ZRQEND" ||
      !matches(f[1], kVersion) || !matches(f[3], kKey)) {
    return invalidIdentity;
  }

  // Digits only, at most 53 bits, non-zero, and written canonically: "03",
  // "+3" and "3 " are all refused.
  uint64_t sequence = 0;
  std::string_view digits = f[2];
  // from_chars alone would accept "007" as 7, so the round trip through to_string is what refuses
  // it. Another example: "0" parses cleanly but is refused for being zero.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), sequence);
  bool parsed = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
  if (!parsed || sequence == 0 || sequence >= (uint64_t{1} << 53) ||
      std::to_string(sequence) != digits) {
    return base::Error::Text("invalid compiled receiver release sequence");
  }

  identity.version = std::string(f[1]);
  identity.sequence = sequence;
  identity.keyHex = std::string(f[3]);
  return {};
}

}  // namespace inkrelay::app
