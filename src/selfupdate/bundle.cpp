/*
 * Checks self-update packages in one streaming pass and holds the helpers that this needs. Verify
 * reads the fixed prefix and the length-prefixed header, which DecodeCanonicalHeader accepts only
 * in the exact bytes EncodeManifest would produce. It then checks the manifest with validate,
 * looks up the trusted key by its SHA-256 id and checks the Ed25519 signature over SignedMessage.
 * Only then does it stream the payload through a prefixWriter into a hashingWriter, so the
 * destination gets each byte as the running Sha256 hashes it and the first 52 bytes stay in memory
 * for the ELF check. The other Reader and Writer classes are small adapters over the same two
 * interfaces.
 */
#include "selfupdate/bundle.h"

#include <elf.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace inkrelay::selfupdate {

using base::Error;
using base::Fail;
using base::OrderedJson;
using base::Result;

namespace {

// Large enough to keep read calls few, small enough for the device's memory.
constexpr size_t kCopyChunk = 64 * 1024;

// A view of the same bytes as uint8_t; nothing is copied, so s must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes one to four digits from s at pos.
bool versionNumber(std::string_view s, size_t& pos) {
  size_t start = pos;
  while (pos < s.size() && isDigit(s[pos]) && pos - start < 4) ++pos;
  // This needs at least one digit and no digit after the stop, so "12345" fails instead of
  // splitting into "1234" and "5".
  return pos > start && (pos == s.size() || !isDigit(s[pos]));
}

// Fills out completely from the reader; false on a short stream or an error.
bool readFull(Reader& reader, std::span<uint8_t> out) {
  while (!out.empty()) {
    Result<size_t> n = reader.Read(out);
    // A zero-byte read before out is full means the stream ended early, and it counts as a failure
    // just like an error.
    if (!n || *n == 0) return false;
    out = out.subspan(*n);
  }
  return true;
}

// Most significant byte first: the bytes 00 00 10 00 give 4096.
uint32_t bigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The && chain stops at the first failed step, so a key of the wrong length or a failed allocation
// gives false rather than an error; both frees accept null.
bool verifyEd25519(std::span<const uint8_t> publicKey, std::string_view message,
                   std::span<const uint8_t> signature) {
  EVP_PKEY* key =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      key != nullptr && ctx != nullptr &&
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // A refused signature leaves entries on the thread's error queue; they
  // would otherwise surface in the next unrelated TLS call.
  ERR_clear_error();
  return ok;
}

// Sends each write to the digest and then to the destination.
class hashingWriter final : public Writer {
 public:
  hashingWriter(Sha256& sha, Writer& next) : sha_(sha), next_(next) {}
  // The digest is updated before forwarding, so it covers a chunk even when the next write then
  // fails.
  Error Write(std::span<const uint8_t> data) override {
    sha_.Update(data);
    return next_.Write(data);
  }

 private:
  Sha256& sha_;
  Writer& next_;
};

// A pointer into the JSON value itself, or null for any non-string value, so callers can refuse
// numbers, nulls and objects.
const std::string* memberString(const OrderedJson& v) {
  return v.is_string() ? &v.get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::string LowerHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // High nibble first, then the low one: 0x3c becomes "3c".
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Three dot-separated numbers, then either the end or a '-' and a suffix. For "1.2.3-rc.1" pos
// reaches 5 at '-', and the suffix "rc.1" has only allowed characters; "1.2.3 " fails because ' '
// is not '-'.
bool ValidVersion(std::string_view v) {
  size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= v.size() || v[pos] != '.') return false;
      ++pos;
    }
    if (!versionNumber(v, pos)) return false;
  }
  if (pos == v.size()) return true;
  if (v[pos] != '-') return false;
  std::string_view suffix = v.substr(pos + 1);
  // An empty suffix ("1.2.3-") and one of 33 characters are both refused.
  if (suffix.empty() || suffix.size() > 32) return false;
  return std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  });
}

bool IsLowerHex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(),
                                      [](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); });
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Without a digest context nothing here can work; it only fails when memory is gone.
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::Update(std::span<const uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_, data.data(), data.size());
}

std::string Sha256::HexDigest() {
  std::array<uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // For SHA-256 len is 32, so the result has 64 hex digits, the length that validate requires of
  // SHA256 and KeyID.
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  return LowerHex(std::span(out.data(), len));
}

// Same computation as KeyID, over text instead of key bytes.
std::string digest(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytesOf(bytes));
  return sha.HexDigest();
}

std::string KeyID(std::span<const uint8_t> publicKey) {
  Sha256 sha;
  sha.Update(publicKey);
  return sha.HexDigest();
}

OrderedJson ManifestJSON(const Manifest& m) {
  // Members are inserted in Manifest's field order and OrderedJson keeps that order; this order is
  // part of what makes a header canonical.
  OrderedJson j = OrderedJson::object();
  j["protocol"] = m.Protocol;
  j["product"] = m.Product;
  j["bootstrap"] = m.Bootstrap;
  j["target"] = m.Target;
  j["version"] = m.Version;
  j["sequence"] = m.Sequence;
  j["keyId"] = m.KeyID;
  j["bytes"] = m.Bytes;
  j["sha256"] = m.SHA256;
  return j;
}

std::string EncodeManifest(const Manifest& m) {
  // dump(-1) writes compact JSON with no spaces; ensure_ascii false keeps non-ASCII as raw UTF-8,
  // and invalid UTF-8 is replaced instead of throwing.
  return ManifestJSON(m).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Members missing from the object keep their empty or zero defaults and are left for validate to
// refuse.
Result<Manifest> DecodeManifest(const OrderedJson& json) {
  if (!json.is_object()) return Fail(kInvalidUpdatePackage);
  Manifest m;
  for (const auto& [key, value] : json.items()) {
    std::string* text = nullptr;
    if (key == "protocol") {
      text = &m.Protocol;
    } else if (key == "product") {
      text = &m.Product;
    } else if (key == "bootstrap") {
      text = &m.Bootstrap;
    } else if (key == "target") {
      text = &m.Target;
    } else if (key == "version") {
      text = &m.Version;
    } else if (key == "keyId") {
      text = &m.KeyID;
    } else if (key == "sha256") {
      text = &m.SHA256;
    } else if (key == "sequence") {
      // Only an unsigned JSON integer is taken; a negative value, or a float such as 8e0, is
      // refused here.
      if (!value.is_number_unsigned()) return Fail(kInvalidUpdatePackage);
      m.Sequence = value.get<uint64_t>();
      continue;
    } else if (key == "bytes") {
      // A negative integer is kept as it is so that validate's lower bound refuses it; an unsigned
      // value above INT64_MAX would not fit Bytes.
      if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > uint64_t{INT64_MAX}) return Fail(kInvalidUpdatePackage);
        m.Bytes = static_cast<int64_t>(value.get<uint64_t>());
      } else if (value.is_number_integer()) {
        m.Bytes = value.get<int64_t>();
      } else {
        return Fail(kInvalidUpdatePackage);
      }
      continue;
    } else {
      return Fail(kInvalidUpdatePackage);
    }
    const std::string* s = memberString(value);
    if (s == nullptr) return Fail(kInvalidUpdatePackage);
    *text = *s;
  }
  return m;
}

Result<Manifest> DecodeCanonicalHeader(std::string_view header) {
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  OrderedJson json = OrderedJson::parse(header, nullptr, false);
  if (json.is_discarded()) return Fail(kInvalidUpdatePackage);
  Result<Manifest> m = DecodeManifest(json);
  if (!m) return m;
  // Only one encoding may be signed, so that no two packages with the same
  // meaning differ in their bytes.
  if (EncodeManifest(*m) != header) return Fail(kInvalidUpdatePackage);
  return m;
}

Error validate(const Manifest& m) {
  // Malformed fields are checked before target and bootstrap, so a foreign-target manifest with a
  // bad key id gives kInvalidUpdatePackage, not kUpdateRequiresUSB.
  if (m.Protocol != kUpdateProtocol || m.Product != kUpdateProduct || !ValidVersion(m.Version) ||
      m.Sequence < 1 || m.Sequence > kMaxSequence || m.Bytes < kMinPayloadBytes ||
      m.Bytes > kMaxPayloadBytes || !IsLowerHex(m.SHA256, 64)) {
    return kInvalidUpdatePackage;
  }
  if (!IsLowerHex(m.KeyID, 64)) return kInvalidUpdatePackage;
  if (m.Target != kUpdateTarget) return kUpdateRequiresUSB;
  if (m.Bootstrap != kUpdateBootstrap) return kUpdateRequiresUSB;
  return {};
}

// Fixed 32-bit ELF header offsets: ident bytes 0–6, e_type at 16, e_machine at 18, e_version at
// 20. Byte 39 is the top byte of the little-endian e_flags at 36, which holds the ARM EABI
// version. 52 bytes is the whole 32-bit header.
bool armExecutable(std::span<const uint8_t> p) {
  if (p.size() < 52) return false;
  auto le16 = [&](size_t at) { return uint16_t(p[at] | (p[at + 1] << 8)); };
  auto le32 = [&](size_t at) {
    return uint32_t{p[at]} | (uint32_t{p[at + 1]} << 8) | (uint32_t{p[at + 2]} << 16) |
           (uint32_t{p[at + 3]} << 24);
  };
  static constexpr uint8_t kIdent[] = {0x7f, 'E', 'L', 'F', 1 /* 32-bit */, 1 /* LE */, 1};
  return std::equal(std::begin(kIdent), std::end(kIdent), p.begin()) &&
         le16(16) == 2 /* ET_EXEC */ && le16(18) == 40 /* EM_ARM */ && le32(20) == 1 &&
         p[39] == 5 /* EF_ARM_EABI_VER5 */;
}

bool hostExecutable(std::span<const uint8_t> p) {
  // What this build itself is: its word size, byte order and machine.
#if defined(__x86_64__)
  constexpr uint8_t kClass = ELFCLASS64;
  constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
  constexpr uint8_t kClass = ELFCLASS64;
  constexpr uint16_t kMachine = EM_AARCH64;
#elif defined(__arm__)
  constexpr uint8_t kClass = ELFCLASS32;
  constexpr uint16_t kMachine = EM_ARM;
#elif defined(__i386__)
  constexpr uint8_t kClass = ELFCLASS32;
  constexpr uint16_t kMachine = EM_386;
#else
  // Another machine: nothing passes.
  constexpr uint8_t kClass = ELFCLASSNONE;
  constexpr uint16_t kMachine = EM_NONE;
#endif
  // Unlike armExecutable, this accepts ET_DYN as well and checks neither e_version nor flags.
  if (kClass == ELFCLASSNONE) return false;
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "payload headers are read little-endian");
  if (p.size() < 52) return false;
  auto le16 = [&](size_t at) { return uint16_t(p[at] | (p[at + 1] << 8)); };
  const uint8_t ident[] = {ELFMAG0, ELFMAG1, ELFMAG2, ELFMAG3, kClass, ELFDATA2LSB, EV_CURRENT};
  return std::equal(std::begin(ident), std::end(ident), p.begin()) &&
         (le16(16) == ET_EXEC || le16(16) == ET_DYN) && le16(18) == kMachine;
}

Result<size_t> StringReader::Read(std::span<uint8_t> out) {
  // Returns 0 once data_ is used up, which readers take as the end of the stream.
  size_t n = std::min(out.size(), data_.size());
  std::memcpy(out.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<size_t> ConcatReader::Read(std::span<uint8_t> out) {
  // An error or any data from first_ is returned unchanged; only a zero read moves on, and first_
  // is never read again after that.
  if (!firstDone_) {
    Result<size_t> n = first_.Read(out);
    if (!n || *n > 0) return n;
    firstDone_ = true;
  }
  return second_.Read(out);
}

Result<size_t> TeeReader::Read(std::span<uint8_t> out) {
  Result<size_t> n = source_.Read(out);
  // End and errors pass through without a write; only the *n bytes actually filled are copied.
  if (!n || *n == 0) return n;
  if (Error err = copy_.Write(out.first(*n))) return Fail(err);
  return n;
}

Error prefixWriter::Write(std::span<const uint8_t> data) {
  // keep is what still fits under 52: with 40 bytes kept, a 30-byte write adds 12. The write is
  // forwarded whole either way.
  size_t keep = std::min(data.size(), size_t{52} - std::min(prefix_.size(), size_t{52}));
  prefix_.insert(prefix_.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(keep));
  return next_.Write(data);
}

Error headerCapture::Write(std::span<const uint8_t> data) {
  // Bytes past kLimit are dropped, yet the write still succeeds.
  size_t keep = std::min(data.size(), kLimit - captured_.size());
  captured_.append(reinterpret_cast<const char*>(data.data()), keep);
  return {};
}

std::string SignedMessage(std::string_view header) {
  // Prefixing the protocol name means a signature over a header under another protocol name does
  // not verify here.
  std::string message(kUpdateProtocol);
  message.push_back('\0');
  message.append(header);
  return message;
}

VerifyResult Verify(Reader& reader, Writer& destination, const KeyMap& keys, uint64_t floor,
                    std::string_view bootstrap, PayloadCheck check) {
  VerifyResult result;
  // The result keeps whatever manifest was decoded before the failure.
  auto fail = [&result](Error err) {
    result.error = std::move(err);
    return result;
  };

  std::array<uint8_t, kPackagePrefixBytes> prefix{};
  // Fifteen bytes: the 11-byte magic and the 4-byte length.
  if (!readFull(reader, prefix) ||
      !std::equal(kPackageMagic.begin(), kPackageMagic.end(), prefix.begin())) {
    return fail(kInvalidUpdatePackage);
  }
  uint32_t headerLength = bigEndian32(prefix.data() + kPackageMagic.size());
  // The length is bounded before allocating, so a 4097-byte claim stops after the prefix with
  // nothing more read.
  if (headerLength == 0 || headerLength > kMaxHeaderBytes) return fail(kInvalidUpdatePackage);

  std::string header(headerLength, '\0');
  if (!readFull(reader, {reinterpret_cast<uint8_t*>(header.data()), header.size()})) {
    return fail(kInvalidUpdatePackage);
  }
  Result<Manifest> manifest = DecodeCanonicalHeader(header);
  if (!manifest) return fail(manifest.error());
  result.manifest = *manifest;
  const Manifest& m = result.manifest;
  // Malformed or foreign manifests are refused before the signature is looked at.
  if (Error err = validate(m)) return fail(err);

  auto key = keys.find(m.KeyID);
  // The stored key must be 32 bytes and must itself hash to the id it is filed under, so a map
  // entry holding another key is refused.
  if (key == keys.end() || key->second.size() != 32 || KeyID(key->second) != m.KeyID) {
    return fail(kUntrustedUpdateSignature);
  }
  std::array<uint8_t, kSignatureBytes> signature{};
  if (!readFull(reader, signature)) return fail(kInvalidUpdatePackage);
  if (!verifyEd25519(key->second, SignedMessage(header), signature)) {
    return fail(kUntrustedUpdateSignature);
  }
  // These two refusals need a good signature first, so an unsigned header cannot claim them here.
  if (m.Bootstrap != bootstrap) return fail(kUpdateRequiresUSB);
  // The sequence must exceed floor: with floor 7, sequence 8 passes; with floor 8 it is
  // kUpdateNotNewer.
  if (m.Sequence <= floor) return fail(kUpdateNotNewer);

  Sha256 sha;
  hashingWriter fanOut(sha, destination);
  prefixWriter payload(fanOut);
  // The buffer is min(64 KiB, Bytes); after validate Bytes is at least 52, so it is never empty. A
  // 300-byte payload gets a 300-byte buffer.
  std::vector<uint8_t> chunk(std::min<size_t>(kCopyChunk, static_cast<size_t>(m.Bytes)));
  for (int64_t left = m.Bytes; left > 0;) {
    // The window never exceeds left, so the loop reads no byte past the payload.
    std::span<uint8_t> window(chunk.data(),
                              std::min<size_t>(chunk.size(), static_cast<size_t>(left)));
    Result<size_t> n = reader.Read(window);
    // A short stream, a read error and a write error all give kInvalidUpdatePackage.
    if (!n || *n == 0 || payload.Write(window.first(*n))) return fail(kInvalidUpdatePackage);
    left -= static_cast<int64_t>(*n);
  }
  // Nothing may follow the payload: one more read must report the end.
  uint8_t extra = 0;
  Result<size_t> n = reader.Read({&extra, 1});
  if (!n || *n != 0) return fail(kInvalidUpdatePackage);

  // Both checks run only after the whole payload has been written, so a failing package may
  // already sit in destination.
  if (sha.HexDigest() != m.SHA256 || !check(payload.Prefix())) {
    return fail(kInvalidUpdatePackage);
  }
  return result;
}

}  // namespace inkrelay::selfupdate
