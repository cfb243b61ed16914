#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

using EVP_MD_CTX = struct evp_md_ctx_st;

namespace inkrelay::selfupdate {

// The fixed errors of self-update. Each text is the machine code that the
// server maps to its reply; compare with Error::Is, which sees through wrapping.
inline constexpr base::Sentinel kInvalidUpdatePackage{"invalid_update_package"};
inline constexpr base::Sentinel kUntrustedUpdateSignature{"untrusted_update_signature"};
inline constexpr base::Sentinel kUpdateRequiresUSB{"update_requires_usb"};
inline constexpr base::Sentinel kUpdateNotNewer{"update_not_newer"};
inline constexpr base::Sentinel kUpdateStateNeedsReview{"update_state_needs_review"};
inline constexpr base::Sentinel kUpdateAlreadyPending{"update_already_pending"};
inline constexpr base::Sentinel kUpdateFailedPreviousVersionRestored{
    "update_failed_previous_version_restored"};
inline constexpr base::Sentinel kNoPreparedUpdate{"no_prepared_update"};

// Package layout: magic, 4-byte big-endian header length, canonical header,
// Ed25519 signature, payload.
inline constexpr std::string_view kPackageMagic = "ZRQUPDATE1\n";
inline constexpr size_t kPackagePrefixBytes = 15;  // magic and header length
inline constexpr size_t kMaxHeaderBytes = 4096;
inline constexpr size_t kSignatureBytes = 64;
inline constexpr int64_t kMinPayloadBytes = 52;  // one 32-bit ELF file header
inline constexpr int64_t kMaxPayloadBytes = 32 * 1024 * 1024;
// The largest number a JSON reader in any language keeps exactly.
inline constexpr uint64_t kMaxSequence = (uint64_t{1} << 53) - 1;

inline constexpr std::string_view kUpdateProtocol = "zrq-receiver-update/v1";
inline constexpr std::string_view kUpdateProduct = "QuillPost";
inline constexpr std::string_view kUpdateBootstrap = "receiver-binary/v1";
inline constexpr std::string_view kUpdateTarget = "linux-armv7";

// The signed manifest at the head of a package. Members keep this order in
// the one canonical encoding.
struct Manifest {
  std::string Protocol;
  std::string Product;
  std::string Bootstrap;
  std::string Target;
  std::string Version;
  uint64_t Sequence = 0;
  std::string KeyID;
  int64_t Bytes = 0;
  std::string SHA256;

  bool operator==(const Manifest&) const = default;
};

// The manifest as compact JSON with members in field order: the only header a
// package may carry.
std::string EncodeManifest(const Manifest& m);
// The manifest as a JSON object with members in field order.
base::OrderedJson ManifestJSON(const Manifest& m);
// Reads a manifest from a parsed JSON object; unknown members and wrongly
// typed values are refused with kInvalidUpdatePackage.
base::Result<Manifest> DecodeManifest(const base::OrderedJson& json);
// Decodes header bytes and requires that they are the canonical encoding of
// what they decode to; anything else is kInvalidUpdatePackage.
base::Result<Manifest> DecodeCanonicalHeader(std::string_view header);

// Checks the manifest's own rules. Malformed fields give kInvalidUpdatePackage;
// a well-formed manifest for another target or bootstrap generation gives
// kUpdateRequiresUSB.
base::Error validate(const Manifest& m);

// True for "1.2.3" and "1.2.3-rc.1": three numbers of one to four digits and an
// optional suffix of up to 32 letters, digits, dots and dashes.
bool ValidVersion(std::string_view version);
// True when s is exactly n lower-case hexadecimal digits.
bool IsLowerHex(std::string_view s, size_t n);

// Two lower-case hexadecimal digits per byte.
std::string LowerHex(std::span<const uint8_t> bytes);
// Lower-case hexadecimal SHA-256 of a public key's raw bytes.
std::string KeyID(std::span<const uint8_t> publicKey);
// Lower-case hexadecimal SHA-256 of bytes.
std::string digest(std::string_view bytes);

// Whether the first bytes of a payload are the ELF header of a 32-bit
// little-endian ARM EABI5 executable.
bool armExecutable(std::span<const uint8_t> prefix);
// Whether the first 52 bytes of a payload are the header of an executable the
// receiver can run: armExecutable on the device.
using PayloadCheck = bool (*)(std::span<const uint8_t> prefix);
// The ELF header of an executable for the machine this was built for. Only
// test builds of the receiver accept such payloads, so that a whole update
// can run on a development machine; no release build uses it.
bool hostExecutable(std::span<const uint8_t> prefix);

// A running SHA-256. Not thread-safe.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::span<const uint8_t> data);
  // The lower-case hexadecimal digest; call once.
  std::string HexDigest();

 private:
  EVP_MD_CTX* ctx_;
};

// A source of bytes. Read blocks until it can fill at least one byte of a
// non-empty buffer and returns how many it filled; 0 means the end of the
// stream. An error ends the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> out) = 0;
};

// A sink of bytes: Write takes all of data or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
};

// Bytes from memory. The string must outlive the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  std::string_view data_;
};

// One reader after the other.
class ConcatReader final : public Reader {
 public:
  ConcatReader(Reader& first, Reader& second) : first_(first), second_(second) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  Reader& first_;
  Reader& second_;
  bool firstDone_ = false;
};

// Passes what it reads through to a writer as well; a write error is
// returned as the read's error.
class TeeReader final : public Reader {
 public:
  TeeReader(Reader& source, Writer& copy) : source_(source), copy_(copy) {}
  base::Result<size_t> Read(std::span<uint8_t> out) override;

 private:
  Reader& source_;
  Writer& copy_;
};

// Accepts and forgets everything.
class DiscardWriter final : public Writer {
 public:
  base::Error Write(std::span<const uint8_t>) override { return {}; }
};

// Forwards every write unchanged and keeps a copy of the first 52 bytes that
// pass: enough for armExecutable.
class prefixWriter final : public Writer {
 public:
  explicit prefixWriter(Writer& next) : next_(next) {}
  base::Error Write(std::span<const uint8_t> data) override;
  std::span<const uint8_t> Prefix() const { return prefix_; }

 private:
  Writer& next_;
  std::vector<uint8_t> prefix_;
};

// Keeps the first 4,175 bytes written to it (magic, length, the largest header
// and the signature) and accepts every write in full.
class headerCapture final : public Writer {
 public:
  static constexpr size_t kLimit = kPackagePrefixBytes + kMaxHeaderBytes + kSignatureBytes;
  base::Error Write(std::span<const uint8_t> data) override;
  const std::string& Captured() const { return captured_; }

 private:
  std::string captured_;
};

// Trusted keys: key identifier to raw Ed25519 public key (32 bytes).
using KeyMap = std::map<std::string, std::vector<uint8_t>, std::less<>>;

struct VerifyResult {
  // As far as it was decoded; use it only when error is success.
  Manifest manifest;
  base::Error error;
};

// Reads one package from reader in a single pass, writing the payload to
// destination as it streams and hashing it on the way; only 52 bytes of the
// payload are kept in memory. The payload must pass `payload`. Reads exactly the package and one byte past its
// end, so a network body can be passed directly. The error is one of
// kInvalidUpdatePackage (every read or write failure included),
// kUntrustedUpdateSignature, kUpdateRequiresUSB and kUpdateNotNewer. On error
// the destination may hold part of the payload.
VerifyResult Verify(Reader& reader, Writer& destination, const KeyMap& keys, uint64_t floor,
                    std::string_view bootstrap, PayloadCheck payload = armExecutable);

// The bytes an Ed25519 signature covers: the protocol name, a zero byte and
// the header exactly as it stands in the package.
std::string SignedMessage(std::string_view header);

}  // namespace inkrelay::selfupdate
