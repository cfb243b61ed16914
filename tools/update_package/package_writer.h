#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "selfupdate/bundle.h"

using EVP_PKEY = struct evp_pkey_st;

namespace inkrelay::updatepackage {

// An Ed25519 private key for signing update packages. Copies share the key.
class SigningKey {
 public:
  // A fresh key from the system's random source.
  static base::Result<SigningKey> Generate();
  // The key whose RFC 8032 private seed is these 32 bytes.
  static base::Result<SigningKey> FromSeed(std::span<const uint8_t> seed);
  // A PKCS #8 PEM private key, as ToPEM writes it.
  static base::Result<SigningKey> FromPEM(std::string_view pem);

  base::Result<std::string> ToPEM() const;
  // The 32 raw bytes of the public key.
  std::vector<uint8_t> PublicKey() const;
  // The 64-byte pure Ed25519 signature of message.
  base::Result<std::vector<uint8_t>> Sign(std::string_view message) const;

 private:
  explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// The manifest of a payload for this device, signed with key.
selfupdate::Manifest ManifestFor(const SigningKey& key, std::string version, uint64_t sequence,
                                 int64_t bytes, std::string sha256);

// Magic, header length, header exactly as given, and its signature: every
// byte of a package before the payload.
base::Result<std::string> PackageHead(const SigningKey& key, std::string_view header);

// Writes a whole package: the canonical header of manifest, its signature and
// then exactly manifest.Bytes bytes copied from payload, which must then end.
base::Error WritePackage(const SigningKey& key, const selfupdate::Manifest& manifest,
                         selfupdate::Reader& payload, selfupdate::Writer& out);

// The release identity line that a build of this version and sequence, trusting
// publicKey, is configured with.
base::Result<std::string> ReleaseIdentity(std::string_view version, uint64_t sequence,
                                          std::span<const uint8_t> publicKey);

// Bytes from hexadecimal digits of either case.
base::Result<std::vector<uint8_t>> ParseHex(std::string_view hex);

}  // namespace inkrelay::updatepackage
