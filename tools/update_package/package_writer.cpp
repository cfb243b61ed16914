/*
 * Builds signed update packages. A SigningKey holds a reference-counted OpenSSL Ed25519 key that
 * can be generated, loaded from a raw seed or PEM, written back as PEM, and asked for its raw
 * public key or a signature. ManifestFor fills a Manifest with the fixed protocol fields and the
 * signing key's ID. PackageHead signs the encoded header and puts the magic and a length in front
 * of it. WritePackage writes that head, then streams the payload and checks its length against the
 * manifest, while ReleaseIdentity and ParseHex help callers build the identity line and read hex
 * keys.
 */
#include "update_package/package_writer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>

namespace inkrelay::updatepackage {

using base::Error;
using base::Fail;
using base::Result;
using selfupdate::Manifest;

namespace {

// The deleter is EVP_PKEY_free, so the key is freed when the last SigningKey copy that shares it
// goes away.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* key) { return {key, EVP_PKEY_free}; }

Error openSSLError(std::string_view what) {
  // Only the earliest queued error code is reported, and the queue is then cleared so stale
  // entries cannot leak into the next failure's message.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return Error::Text(std::string(what) + ": " + text.data());
}

// Reinterprets the string's bytes in place, so the span is only valid while the storage behind s
// lives.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<SigningKey> SigningKey::Generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return Fail(openSSLError("generate Ed25519 key"));
  return SigningKey(own(key));
}

Result<SigningKey> SigningKey::FromSeed(std::span<const uint8_t> seed) {
  // Length is checked before OpenSSL sees the seed; 31 or 33 bytes fail with this message.
  if (seed.size() != 32) return Fail(Error::Text("Ed25519 seed must be 32 bytes"));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  if (key == nullptr) return Fail(openSSLError("load Ed25519 seed"));
  return SigningKey(own(key));
}

Result<SigningKey> SigningKey::FromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail(openSSLError("read private key"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  // The BIO is freed before the key is checked, so every path below has already released it
  // exactly once.
  BIO_free(bio);
  if (key == nullptr) return Fail(openSSLError("read private key"));
  // The PEM may hold any private key type; a rejected key is freed by hand because own() has not
  // taken it yet.
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return Fail(Error::Text("read private key: not an Ed25519 key"));
  }
  return SigningKey(own(key));
}

Result<std::string> SigningKey::ToPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr ||
      PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    BIO_free(bio);
    return Fail(openSSLError("write private key"));
  }
  char* data = nullptr;
  // The returned pointer aims into the BIO's own buffer, so the copy into pem must happen before
  // BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  return pem;
}

std::vector<uint8_t> SigningKey::PublicKey() const {
  std::vector<uint8_t> raw(32);
  size_t size = raw.size();
  // An Ed25519 key always has a 32-byte public half.
  EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size);
  return raw;
}

Result<std::vector<uint8_t>> SigningKey::Sign(std::string_view message) const {
  // EVP_DigestSign overwrites size with the real length; anything other than kSignatureBytes is
  // treated as a failure below.
  std::vector<uint8_t> signature(selfupdate::kSignatureBytes);
  size_t size = signature.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
      EVP_DigestSign(ctx, signature.data(), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok || size != selfupdate::kSignatureBytes) return Fail(openSSLError("sign package header"));
  return signature;
}

Manifest ManifestFor(const SigningKey& key, std::string version, uint64_t sequence, int64_t bytes,
                     std::string sha256) {
  Manifest m;
  m.Protocol = selfupdate::kUpdateProtocol;
  m.Product = selfupdate::kUpdateProduct;
  m.Bootstrap = selfupdate::kUpdateBootstrap;
  m.Target = selfupdate::kUpdateTarget;
  m.Version = std::move(version);
  m.Sequence = sequence;
  // The key ID comes from this key's public half, so the manifest names the key that PackageHead
  // will sign it with.
  m.KeyID = selfupdate::KeyID(key.PublicKey());
  m.Bytes = bytes;
  m.SHA256 = std::move(sha256);
  return m;
}

Result<std::string> PackageHead(const SigningKey& key, std::string_view header) {
  // The signature covers SignedMessage(header), while the head stores the header bytes themselves.
  Result<std::vector<uint8_t>> signature = key.Sign(selfupdate::SignedMessage(header));
  if (!signature) return Fail(signature.error());
  std::string head(selfupdate::kPackageMagic);
  uint32_t length = static_cast<uint32_t>(header.size());
  // Big-endian, most significant byte first: a 300-byte header (0x12C) is written as 00 00 01 2C.
  for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<char>(length >> shift));
  head.append(header);
  head.append(signature->begin(), signature->end());
  return head;
}

Error WritePackage(const SigningKey& key, const Manifest& manifest, selfupdate::Reader& payload,
                   selfupdate::Writer& out) {
  // The manifest is encoded once, so the bytes that are signed are exactly the bytes written.
  Result<std::string> head = PackageHead(key, selfupdate::EncodeManifest(manifest));
  if (!head) return head.error();
  if (Error err = out.Write(bytesOf(*head))) return Error::Wrap("write package", err);
  std::vector<uint8_t> chunk(64 * 1024);
  int64_t copied = 0;
  for (;;) {
    Result<size_t> n = payload.Read(chunk);
    if (!n) return Error::Wrap("read payload", n.error());
    if (*n == 0) break;
    copied += static_cast<int64_t>(*n);
    // Checked before writing: with Bytes 100000 and two 65536-byte reads, the second read gives
    // 131072, so it fails with that chunk unwritten.
    if (copied > manifest.Bytes) return Error::Text("payload grew while it was being packaged");
    if (Error err = out.Write(std::span(chunk).first(*n))) return Error::Wrap("write package", err);
  }
  // A short payload can only be detected once Read reports end of input with 0.
  if (copied != manifest.Bytes) return Error::Text("payload shrank while it was being packaged");
  return {};
}

Result<std::string> ReleaseIdentity(std::string_view version, uint64_t sequence,
                                    std::span<const uint8_t> publicKey) {
  if (!selfupdate::ValidVersion(version)) return Fail(Error::Text("invalid release version"));
  // Zero is rejected; the allowed range is 1 through kMaxSequence.
  if (sequence < 1 || sequence > selfupdate::kMaxSequence) {
    return Fail(Error::Text("invalid release sequence"));
  }
  if (publicKey.size() != 32) return Fail(Error::Text("public key must be 32 bytes"));
  // For version 0.5.0 and sequence 4 this gives the prefix, 0.5.0, 4 and the 64 lowercase hex
  // digits of the key, joined by bars, then the end marker.
  return "ZRQ_RECEIVER_RELEASE_V1|" + std::string(version) + "|" + std::to_string(sequence) + "|" +
         selfupdate::LowerHex(publicKey) + "|ZRQEND";
}

Result<std::vector<uint8_t>> ParseHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checking for an even length first keeps hex[i + 1] in range; an empty string gives an empty
  // vector.
  if (hex.size() % 2 != 0) return Fail(Error::Text("odd number of hexadecimal digits"));
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::Text("invalid hexadecimal digit"));
    // For "7F", 7 << 4 | 15 gives 0x7F.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace inkrelay::updatepackage
