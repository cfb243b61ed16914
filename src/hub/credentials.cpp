#include "hub/credentials.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>

#include "platform/files.h"

namespace inkrelay::hub {

namespace {

std::string sha256Hex(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // SHA-256 cannot fail on a context that was made; a failed allocation
  // leaves the digest zero, which matches nothing a device or browser holds.
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1) {
    for (std::string_view p : parts) {
      // A zero byte between the parts keeps ("ab","c") and ("a","bc") apart.
      (void)EVP_DigestUpdate(ctx, p.data(), p.size());
      (void)EVP_DigestUpdate(ctx, "", 1);
    }
    (void)EVP_DigestFinal_ex(ctx, digest.data(), &size);
  }
  EVP_MD_CTX_free(ctx);
  std::string hex;
  hex.reserve(64);
  for (unsigned int i = 0; i < 32; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace

std::string SecretHash(std::string_view deviceID, std::string_view secret) {
  return sha256Hex({"inkrelay-hub device secret v1", deviceID, secret});
}

std::string TokenHash(std::string_view token) {
  return sha256Hex({"inkrelay-hub pairing token v1", token});
}

std::string DeviceKeyHash(std::string_view key) {
  return sha256Hex({"inkrelay-hub device key v1", key});
}

base::Result<std::string> NewSecretToken(platform::Random& random) {
  return platform::randomToken(random, 32);
}

base::Result<std::string> NewShortCode(platform::Random& random) {
  // Rejection sampling: 2^32 is not a multiple of a million, and the values
  // above the last whole multiple would make the low codes likelier.
  constexpr uint32_t kCodes = 1'000'000;
  constexpr uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kCodes);
  for (;;) {
    std::array<uint8_t, 4> b{};
    if (base::Error err = random.Read(b)) return base::Fail(err);
    uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    if (v < kLimit) return fmt::format("{:06d}", v % kCodes);
  }
}

}  // namespace inkrelay::hub
