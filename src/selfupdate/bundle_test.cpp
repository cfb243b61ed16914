/*
 * Tests Verify end to end on packages built by the fixture helpers, and the manifest and version
 * rules on their own. TrickleReader hands out at most 7 bytes per read, so every fixed-size read
 * and the payload loop cross read boundaries. It can also fail from a set offset and counts
 * end-of-stream reads, which lets tests prove that Verify consumes exactly the package plus one
 * byte. StringWriter collects the payload or refuses every write. VerifyTest builds one valid
 * signed package that each case then edits or cuts.
 */
#include "selfupdate/bundle.h"

#include <gtest/gtest.h>

#include <functional>

#include "selfupdate/update_fixture.h"

namespace inkrelay::selfupdate {
namespace {

using base::Error;
using base::Result;
using updatepackage::SigningKey;

// Hands out data a few bytes at a time and remembers how far it was read.
class TrickleReader final : public Reader {
 public:
  // failAt is a byte offset; with npos, reads never fail.
  explicit TrickleReader(std::string data, size_t failAt = std::string::npos)
      : data_(std::move(data)), failAt_(failAt) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (pos_ >= failAt_) return base::Fail(Error::Text("connection reset"));
    // At most 7 bytes, never more than the caller asked for or than is left.
    size_t n = std::min({out.size(), data_.size() - pos_, size_t{7}});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    // Counts reads that reported the end, so a test can see how often Verify asked after the data
    // ran out.
    if (n == 0) ++endReads_;
    return n;
  }
  size_t consumed() const { return pos_; }
  int endReads() const { return endReads_; }

 private:
  std::string data_;
  size_t failAt_;
  size_t pos_ = 0;
  int endReads_ = 0;
};

class StringWriter final : public Writer {
 public:
  Error Write(std::span<const uint8_t> data) override {
    // Simulates a full disk: every write is refused and nothing is kept.
    if (fail_) return Error::Text("no space left on device");
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  std::string out;
  bool fail_ = false;
};

class VerifyTest : public ::testing::Test {
 protected:
  // Version "0.5.0", sequence 8, for a 300-byte ARM payload; tests pass floor 7, so the package
  // counts as newer.
  VerifyTest()
      : key_(fixture::TestOnlySigningKey()),
        keys_(fixture::TrustedKeys(key_)),
        payload_(fixture::ArmExecutable(300, 'p')),
        manifest_(fixture::ManifestFor(key_, payload_, "0.5.0", 8)) {}

  // The package of manifest_ after edit, signed over whatever header results.
  std::string packageWith(const std::function<void(Manifest&)>& edit) const {
    // The edited manifest is signed again, so the signature is valid and any refusal comes from
    // the manifest's own checks.
    Manifest m = manifest_;
    edit(m);
    return fixture::Package(key_, m, payload_);
  }

  SigningKey key_;
  KeyMap keys_;
  std::string payload_;
  Manifest manifest_;
};

TEST_F(VerifyTest, StreamsPayloadAndStopsAtTheEnd) {
  std::string package = fixture::Package(key_, manifest_, payload_);
  TrickleReader reader(package);
  StringWriter out;
  VerifyResult result = Verify(reader, out, keys_, 7, kUpdateBootstrap);
  ASSERT_FALSE(result.error) << result.error;
  EXPECT_EQ(result.manifest, manifest_);
  EXPECT_EQ(out.out, payload_);
  EXPECT_EQ(reader.consumed(), package.size());
  // A single end read is the one-byte check after the payload.
  EXPECT_EQ(reader.endReads(), 1);

  // With data behind the package, exactly one byte of it is read.
  TrickleReader trailing(package + "more bytes");
  StringWriter ignored;
  EXPECT_TRUE(
      Verify(trailing, ignored, keys_, 7, kUpdateBootstrap).error.Is(kInvalidUpdatePackage));
  // The one extra byte is the check that nothing follows the payload.
  EXPECT_EQ(trailing.consumed(), package.size() + 1);
}

TEST_F(VerifyTest, HeaderLengthBounds) {
  // 4096 is a legal length (the header then fails to decode); 4097 is refused
  // before anything more is read.
  for (uint32_t length : {4096u, 4097u, 0u}) {
    SCOPED_TRACE(length);
    std::string package(kPackageMagic);
    // The length goes in big-endian, and 5000 spaces supply more than any header could read: 4096
    // reads 15 + 4096 bytes, while 4097 and 0 stop at 15.
    for (int shift = 24; shift >= 0; shift -= 8)
      package.push_back(static_cast<char>(length >> shift));
    package += std::string(5000, ' ');
    TrickleReader reader(package);
    StringWriter out;
    EXPECT_TRUE(Verify(reader, out, keys_, 0, kUpdateBootstrap).error.Is(kInvalidUpdatePackage));
    EXPECT_EQ(reader.consumed(), length == 4096 ? 15 + 4096 : 15);
  }
}

TEST_F(VerifyTest, EveryRefusalHasItsSentinel) {
  const std::string good = fixture::Package(key_, manifest_, payload_);
  const std::string header = EncodeManifest(manifest_);
  // The signature starts right after the 15-byte prefix and the header.
  const size_t signatureAt = 15 + header.size();
  auto resigned = [&](std::string h) { return fixture::PackageWithHeader(key_, h, payload_); };
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string h = header;
    h.replace(h.find(from), from.size(), to);
    return resigned(h);
  };
  auto badSignature = [&](std::string package) {
    // Bytes 13 and 14 are the low half of the big-endian length, enough since headers are at most
    // 4096 bytes; then the first signature byte has its lowest bit flipped.
    size_t at = 15 + (static_cast<uint8_t>(package[13]) << 8 | static_cast<uint8_t>(package[14]));
    package[at] = static_cast<char>(package[at] ^ 0x01);
    return package;
  };
  auto withPayload = [&](const std::string& payload) {
    return fixture::Package(key_, fixture::ManifestFor(key_, payload, "0.5.0", 8), payload);
  };
  // The manifest is rebuilt for the patched payload, so the digest matches and only the ELF check
  // can fail.
  auto elfPatched = [&](size_t at, char value) {
    std::string payload = payload_;
    payload[at] = value;
    return withPayload(payload);
  };
  // A fresh key that keys_ does not hold.
  const SigningKey other = *SigningKey::Generate();
  const std::string otherID = KeyID(other.PublicKey());

  struct Case {
    std::string name;
    std::string package;
    const base::Sentinel& want;
    // Empty keys means keys_ is used; floor 7 and the current bootstrap let the good package pass.
    uint64_t floor = 7;
    KeyMap keys = {};
    std::string bootstrap = std::string(kUpdateBootstrap);
  };
  // "other target with bad signature" must give kUpdateRequiresUSB, since validate runs before the
  // signature is read.
  const std::vector<Case> cases = {
      {"short prefix", good.substr(0, 10), kInvalidUpdatePackage},
      {"other magic", "ZRQUPDATE2\n" + good.substr(11), kInvalidUpdatePackage},
      {"header cut short", good.substr(0, 15 + header.size() / 2), kInvalidUpdatePackage},
      {"header not JSON", resigned(std::string(header.size(), 'x')), kInvalidUpdatePackage},
      {"space after colon", replaced("\"version\":", "\"version\": "), kInvalidUpdatePackage},
      {"members reordered",
       replaced("\"protocol\":\"zrq-receiver-update/v1\",\"product\":\"QuillPost\"",
                "\"product\":\"QuillPost\",\"protocol\":\"zrq-receiver-update/v1\""),
       kInvalidUpdatePackage},
      {"duplicate member", replaced("\"sequence\":8,", "\"sequence\":8,\"sequence\":8,"),
       kInvalidUpdatePackage},
      {"key in other case", replaced("\"keyId\"", "\"keyID\""), kInvalidUpdatePackage},
      {"unknown member", replaced("}", ",\"note\":\"x\"}"), kInvalidUpdatePackage},
      {"needless escape", replaced("\"0.5.0\"", "\"0.5.\\u0030\""), kInvalidUpdatePackage},
      {"sequence with exponent", replaced("\"sequence\":8", "\"sequence\":8e0"),
       kInvalidUpdatePackage},
      {"sequence with sign", replaced("\"sequence\":8", "\"sequence\":+8"), kInvalidUpdatePackage},
      {"other protocol", packageWith([](Manifest& m) { m.Protocol = "zrq-receiver-update/v2"; }),
       kInvalidUpdatePackage},
      {"bad version", packageWith([](Manifest& m) { m.Version = "0.5"; }), kInvalidUpdatePackage},
      {"sequence 0", packageWith([](Manifest& m) { m.Sequence = 0; }), kInvalidUpdatePackage},
      {"sequence 2^53", packageWith([](Manifest& m) { m.Sequence = kMaxSequence + 1; }),
       kInvalidUpdatePackage},
      {"bytes 51", packageWith([](Manifest& m) { m.Bytes = 51; }), kInvalidUpdatePackage},
      {"upper-case digest", packageWith([](Manifest& m) { m.SHA256 = std::string(64, 'A'); }),
       kInvalidUpdatePackage},
      {"bad key id", packageWith([](Manifest& m) { m.KeyID = "abc"; }), kInvalidUpdatePackage},
      {"other target with bad signature",
       badSignature(packageWith([](Manifest& m) { m.Target = "linux-arm64"; })),
       kUpdateRequiresUSB},
      {"other bootstrap", packageWith([](Manifest& m) { m.Bootstrap = "receiver-binary/v2"; }),
       kUpdateRequiresUSB},
      {"unknown key", packageWith([&](Manifest& m) { m.KeyID = otherID; }),
       kUntrustedUpdateSignature},
      {"map entry is another key", good, kUntrustedUpdateSignature, 7,
       KeyMap{{manifest_.KeyID, other.PublicKey()}}},
      {"map entry not 32 bytes", good, kUntrustedUpdateSignature, 7,
       KeyMap{{manifest_.KeyID, std::vector<uint8_t>(31, 1)}}},
      {"bad signature", badSignature(good), kUntrustedUpdateSignature},
      {"signature cut short", good.substr(0, signatureAt + 20), kInvalidUpdatePackage},
      {"receiver accepts another bootstrap", good, kUpdateRequiresUSB, 7, {}, "receiver-binary/v0"},
      {"sequence at the floor", good, kUpdateNotNewer, 8},
      {"payload one byte short", good.substr(0, good.size() - 1), kInvalidUpdatePackage},
      {"payload one byte long", good + "x", kInvalidUpdatePackage},
      {"payload differs from digest", good.substr(0, good.size() - 1) + "q", kInvalidUpdatePackage},
      {"not ARM", elfPatched(18, 3), kInvalidUpdatePackage},
      {"EABI version 4", elfPatched(39, 4), kInvalidUpdatePackage},
      {"shared object", elfPatched(16, 3), kInvalidUpdatePackage},
      {"64-bit ELF", elfPatched(4, 2), kInvalidUpdatePackage},
      {"not ELF", elfPatched(1, 'e'), kInvalidUpdatePackage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrickleReader reader(c.package);
    StringWriter out;
    // Cases that leave keys empty use the fixture's trusted keys.
    VerifyResult r = Verify(reader, out, c.keys.empty() ? keys_ : c.keys, c.floor, c.bootstrap);
    EXPECT_TRUE(r.error.Is(c.want)) << r.error;
    // Comparing text as well shows the error is the sentinel itself and not a wrapped one.
    EXPECT_EQ(r.error.text(), c.want.text);
  }
}

TEST_F(VerifyTest, FloorPlusOnePassesAndIOErrorsAreInvalidPackages) {
  std::string package = fixture::Package(key_, manifest_, payload_);
  {
    TrickleReader reader(package);
    StringWriter out;
    // Floor 7 against sequence 8: one above the floor is enough.
    EXPECT_FALSE(Verify(reader, out, keys_, manifest_.Sequence - 1, kUpdateBootstrap).error);
  }
  {
    // The read fails ten bytes before the end, inside the payload.
    TrickleReader reader(package, package.size() - 10);
    StringWriter out;
    EXPECT_TRUE(Verify(reader, out, keys_, 0, kUpdateBootstrap).error.Is(kInvalidUpdatePackage));
  }
  {
    TrickleReader reader(package);
    StringWriter out;
    // A destination that refuses writes is reported as kInvalidUpdatePackage, like a read failure.
    out.fail_ = true;
    EXPECT_TRUE(Verify(reader, out, keys_, 0, kUpdateBootstrap).error.Is(kInvalidUpdatePackage));
  }
}

TEST(ManifestTest, ValidateOrderAndVersionPattern) {
  // The smallest payload validate allows, 52 bytes, and the lowest sequence, 1.
  Manifest m = fixture::ManifestFor(fixture::TestOnlySigningKey(), fixture::ArmExecutable(52, 0),
                                    "1.2.3", 1);
  EXPECT_FALSE(validate(m));
  // A malformed manifest for another target is malformed first.
  Manifest foreign = m;
  foreign.Target = "linux-x86_64";
  EXPECT_TRUE(validate(foreign).Is(kUpdateRequiresUSB));
  // With the key id now malformed, the malformed check wins over the target check.
  foreign.KeyID = "";
  EXPECT_TRUE(validate(foreign).Is(kInvalidUpdatePackage));

  for (const std::string& v : std::vector<std::string>{"0.0.0", "9999.9999.9999", "1.2.3-rc.1",
                                                       "1.2.3-" + std::string(32, 'a')}) {
    EXPECT_TRUE(ValidVersion(v)) << v;
  }
  // "12345.0.0" has five digits, "1.2.3-a_b" an underscore and "v1.2.3" a leading letter.
  for (const std::string& v :
       std::vector<std::string>{"", "1.2", "1.2.3.4", "12345.0.0", "1.2.3-", "1.2.3-a_b", "v1.2.3",
                                "1.2.3 ", "1.2.3-" + std::string(33, 'a')}) {
    EXPECT_FALSE(ValidVersion(v)) << v;
  }
}

TEST(KeyIDTest, HashesTheRawKeyBytes) {
  // The public key of RFC 8032's first test vector.
  const std::vector<uint8_t> key =
      *updatepackage::ParseHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The id is the SHA-256 of the 32 raw key bytes, not of their hex text.
  EXPECT_EQ(KeyID(key), "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9");
}

}  // namespace
}  // namespace inkrelay::selfupdate
