// The maintainers' tool for receiver update packages: makes signing keys,
// prints a key's identifier and a build's release identity, writes signed
// packages and checks them the way the receiver will.
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/text.h"
#include "platform/files.h"
#include "selfupdate/bundle.h"
#include "selfupdate/inventory.h"
#include "update_package/installation.h"
#include "update_package/package_writer.h"

namespace inkrelay::updatepackage {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Signing-key files above 64 KiB are refused before parsing.
constexpr int64_t kKeyFileLimit = 64 * 1024;

constexpr std::string_view kUsage =
    "usage: update_package COMMAND [FLAGS]\n"
    "commands:\n"
    "  keygen   -private FILE         write a new Ed25519 signing key (never overwrites) and print "
    "its public key\n"
    "  public   -private FILE         print the public key of a signing key\n"
    "  keyid    -private FILE | -public HEX   print the key identifier\n"
    "  identity -version V -sequence N (-private FILE | -public HEX)   print the release identity "
    "of a build\n"
    "  build    -private FILE -payload FILE -out FILE [-version V -sequence N]   write a signed "
    "package;\n"
    "           version and sequence come from the payload's release identity\n"
    "  verify   -public HEX -package FILE [-floor N]   check a package as a receiver would\n"
    "  installation -root DIR -version V [-device-key HEX]   write the inventory and the install "
    "receipt of the USB installation whose storage root is DIR\n"
    "  check-installation -root DIR -public HEX -package FILE   stage the package over that "
    "installation as the receiver's update manager would, and check the receipt's digests\n";

Result<SigningKey> loadKey(platform::FileSystem& fs, const std::string& path) {
  // An empty path is reported as a missing flag rather than as a failed open.
  if (path.empty()) return Fail(Error::Text("-private is required"));
  Result<std::string> pem = platform::readFileBounded(fs, path, kKeyFileLimit);
  if (!pem) return Fail(pem.error());
  return SigningKey::FromPEM(*pem);
}

// A -public value takes precedence; the private key file is read only when hex is empty. The key
// must be 32 bytes, which is 64 hexadecimal digits, so 62 or 66 digits get the same refusal.
Result<std::vector<uint8_t>> publicKeyFrom(platform::FileSystem& fs, const std::string& privatePath,
                                           const std::string& hex) {
  if (!hex.empty()) {
    Result<std::vector<uint8_t>> key = ParseHex(hex);
    if (!key || key->size() != 32) {
      return Fail(Error::Text("-public must be 64 hexadecimal digits"));
    }
    return key;
  }
  Result<SigningKey> key = loadKey(fs, privatePath);
  if (!key) return Fail(key.error());
  return key->PublicKey();
}

// O_EXCL makes the open fail if path exists, so an existing key is never replaced. Data is synced
// before closing, and a write or sync error is reported in preference to a close error.
Error writeNewFile(platform::FileSystem& fs, const std::string& path, std::string_view data,
                   mode_t mode) {
  Result<int> fd = fs.Open(path, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (!fd) return fd.error();
  platform::UniqueFd file(fs, *fd);
  Error err = fs.Write(file.get(), {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  if (!err) err = fs.Fsync(file.get());
  Error closeErr = file.Close();
  return err ? err : closeErr;
}

// Size, digest, ELF check and compiled release identity of the payload.
struct PayloadFacts {
  int64_t bytes = 0;
  std::string sha256;
  bool arm = false;
  std::string identity;  // empty when the payload carries none
};

// The first well-formed release identity compiled into an executable.
std::string embeddedIdentity(std::string_view bytes) {
  // A well-formed identity joins head, version, sequence, public key and tail with '|', for
  // example ZRQ_RECEIVER_RELEASE_V1|0.5.0|7|<64 hex digits>|ZRQEND, which gives the four
  // separators counted below.
  constexpr std::string_view kHead = "ZRQ_RECEIVER_RELEASE_V1|";
  constexpr std::string_view kTail = "|ZRQEND";
  for (size_t at = bytes.find(kHead); at != std::string_view::npos;
       at = bytes.find(kHead, at + 1)) {
    size_t end = bytes.find(kTail, at);
    // If no tail follows this head, none can follow a later head either, so the search stops.
    if (end == std::string_view::npos) return {};
    std::string_view candidate = bytes.substr(at, end + kTail.size() - at);
    // A candidate over 256 bytes, or one with a stray '|', is skipped, and the search resumes one
    // byte past this head.
    if (candidate.size() <= 256 && std::count(candidate.begin(), candidate.end(), '|') == 4) {
      return std::string(candidate);
    }
  }
  return {};
}

// Reads the payload once in 64 KiB chunks. Every byte goes into the digest, while the first 52
// bytes are kept for the ARM check and a bounded copy is kept for the identity search.
Result<PayloadFacts> examinePayload(platform::FileSystem& fs, const std::string& path) {
  Result<int> fd = fs.Open(path, O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  platform::UniqueFd file(fs, *fd);
  selfupdate::Sha256 sha;
  std::vector<uint8_t> prefix;
  std::vector<uint8_t> chunk(64 * 1024);
  PayloadFacts facts;
  std::string content;
  for (;;) {
    Result<size_t> n = fs.Read(file.get(), chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    std::span<const uint8_t> got = std::span(chunk).first(*n);
    sha.Update(got);
    for (size_t i = 0; i < got.size() && prefix.size() < 52; ++i) prefix.push_back(got[i]);
    facts.bytes += static_cast<int64_t>(*n);
    // A receiver is at most 32 MiB; keep no more than that to look into.
    if (content.size() <= static_cast<size_t>(selfupdate::kMaxPayloadBytes)) {
      content.append(reinterpret_cast<const char*>(got.data()), got.size());
    }
  }
  facts.sha256 = sha.HexDigest();
  facts.arm = selfupdate::armExecutable(prefix);
  facts.identity = embeddedIdentity(content);
  return facts;
}

// The version and sequence a package of this payload carries: the payload's
// own release identity, which must trust the signing key, since a receiver
// that could not verify the next update is rolled back at once. Flags given
// on the command line must agree with it.
Error releaseOf(const PayloadFacts& facts, const SigningKey& key, std::string& version,
                uint64_t& sequence) {
  if (facts.identity.empty()) {
    return Error::Text(
        "payload carries no release identity: build it with INKRELAY_RELEASE_IDENTITY from the "
        "identity command");
  }
  // embeddedIdentity only returns text with exactly four separators, so f has five fields, and
  // f[1] to f[3] are the version, the sequence and the hexadecimal public key.
  std::vector<std::string_view> f = base::Split(facts.identity, '|');
  uint64_t embedded = 0;
  // The whole field must be decimal digits: "7a" or an empty field is refused, and so is a value
  // too large for uint64_t.
  auto [end, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), embedded);
  if (ec != std::errc() || end != f[2].data() + f[2].size()) {
    return Error::Text("payload's release identity has no valid sequence");
  }
  if (f[3] != selfupdate::LowerHex(key.PublicKey())) {
    return Error::Text(
        "payload trusts another signing key: it could never verify its own next update");
  }
  if ((!version.empty() && version != f[1]) || (sequence != 0 && sequence != embedded)) {
    return Error::Text("-version or -sequence differs from the payload's release identity " +
                       std::string(f[1]) + " " + std::string(f[2]));
  }
  version = std::string(f[1]);
  sequence = embedded;
  return {};
}

// Checks run in a fixed order (ARM header, release identity, manifest), and the output file is
// opened and truncated only after all of them pass.
Error build(platform::FileSystem& fs, const SigningKey& key, const std::string& payloadPath,
            std::string version, uint64_t sequence, const std::string& outPath) {
  Result<PayloadFacts> facts = examinePayload(fs, payloadPath);
  if (!facts) return facts.error();
  // Refuse what every receiver would refuse, before anything is written.
  if (!facts->arm) return Error::Text("payload is not a 32-bit ARM EABI5 executable");
  if (Error err = releaseOf(*facts, key, version, sequence)) return err;
  selfupdate::Manifest manifest = ManifestFor(key, version, sequence, facts->bytes, facts->sha256);
  if (Error err = selfupdate::validate(manifest)) {
    return Error::Text("manifest refused (" + err.text() +
                       "): check the version, the sequence (1 to 2^53-1) and the payload size (52 "
                       "bytes to 32 MiB)");
  }
  // The payload is opened a second time so WritePackage can stream it; the first pass only
  // gathered facts.
  Result<int> in = fs.Open(payloadPath, O_RDONLY, 0);
  if (!in) return in.error();
  platform::UniqueFd payload(fs, *in);
  Result<int> out = fs.Open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out) return out.error();
  platform::UniqueFd package(fs, *out);
  selfupdate::FileReader reader(fs, payload.get());
  selfupdate::FileWriter writer(fs, package.get());
  if (Error err = WritePackage(key, manifest, reader, writer)) return err;
  // The package is synced and its close checked before the success line is printed.
  if (Error err = fs.Fsync(package.get())) return err;
  if (Error err = package.Close()) return err;
  std::cout << "wrote " << outPath << " version=" << manifest.Version
            << " sequence=" << manifest.Sequence << " bytes=" << manifest.Bytes
            << " sha256=" << manifest.SHA256 << "\n";
  return {};
}

// Runs the receiver's verification with a single trusted key. The payload passes into a
// DiscardWriter, so nothing is written. floor comes from -floor and is 0 when that flag is absent.
Error verify(platform::FileSystem& fs, const std::vector<uint8_t>& publicKey,
             const std::string& packagePath, uint64_t floor) {
  Result<int> fd = fs.Open(packagePath, O_RDONLY, 0);
  if (!fd) return fd.error();
  platform::UniqueFd package(fs, *fd);
  selfupdate::FileReader reader(fs, package.get());
  selfupdate::DiscardWriter discard;
  selfupdate::KeyMap keys{{selfupdate::KeyID(publicKey), publicKey}};
  selfupdate::VerifyResult result =
      selfupdate::Verify(reader, discard, keys, floor, selfupdate::kUpdateBootstrap);
  if (result.error) return result.error;
  std::cout << "ok version=" << result.manifest.Version << " sequence=" << result.manifest.Sequence
            << " bytes=" << result.manifest.Bytes << " sha256=" << result.manifest.SHA256 << "\n";
  return {};
}

// Exit codes are 0 for success or help; 2 for usage errors (no command, an unknown command, bad
// flags or stray arguments); and 1 when the command itself fails.
int run(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "-help" || args[0] == "--help") {
    std::cerr << kUsage;
    return args.empty() ? 2 : 0;
  }
  const std::string& command = args[0];
  platform::LinuxFileSystem fs;
  std::string privatePath, publicHex, version, payloadPath, outPath, packagePath, root, deviceKey;
  uint64_t sequence = 0, floor = 0;
  base::FlagSet flags("update_package " + command, std::cerr);
  // The flags each command takes.
  static const std::map<std::string, std::vector<std::string_view>, std::less<>> kCommands = {
      {"keygen", {"private"}},
      {"public", {"private"}},
      {"keyid", {"private", "public"}},
      {"identity", {"version", "sequence", "private", "public"}},
      {"build", {"private", "payload", "version", "sequence", "out"}},
      {"verify", {"public", "package", "floor"}},
      {"installation", {"root", "version", "device-key"}},
      {"check-installation", {"root", "public", "package"}},
  };
  // Only the flags listed for this command are registered below, so a flag that belongs to another
  // command is not defined here.
  auto known = kCommands.find(command);
  if (known == kCommands.end()) {
    std::cerr << "update_package: unknown command " << command << "\n" << kUsage;
    return 2;
  }
  for (std::string_view n : known->second) {
    if (n == "private") flags.StringVar(&privatePath, n, "", "PEM file of the Ed25519 signing key");
    if (n == "public") flags.StringVar(&publicHex, n, "", "public key as 64 hexadecimal digits");
    if (n == "version") flags.StringVar(&version, n, "", "release version, such as 0.5.0");
    if (n == "sequence") {
      flags.Uint64Var(&sequence, n, 0, "release sequence, above every earlier release's");
    }
    if (n == "payload") flags.StringVar(&payloadPath, n, "", "the receiver executable to ship");
    if (n == "out") flags.StringVar(&outPath, n, "", "package file to write");
    if (n == "package") flags.StringVar(&packagePath, n, "", "package file to check");
    if (n == "floor") flags.Uint64Var(&floor, n, 0, "the receiving build's release sequence");
    if (n == "root") flags.StringVar(&root, n, "", "the folder copied onto the e-reader's storage root");
    if (n == "device-key") {
      flags.StringVar(&deviceKey, n, "", "the receipt's device key, 64 hexadecimal digits (random when empty)");
    }
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (Error err = flags.Parse(rest)) return err.Is(base::kHelpRequested) ? 0 : 2;
  // Positional arguments are never accepted.
  if (!flags.Args().empty()) {
    std::cerr << "update_package: unexpected argument " << flags.Args().front() << "\n";
    return 2;
  }

  Error err;
  if (command == "keygen") {
    // The flag is checked first, so no key is generated without a place to store it.
    Result<SigningKey> key =
        privatePath.empty() ? Fail(Error::Text("-private is required")) : SigningKey::Generate();
    Result<std::string> pem = key ? key->ToPEM() : Fail(key.error());
    err = pem ? writeNewFile(fs, privatePath, *pem, 0600) : pem.error();
    // The public key is printed only after the private key file has been written, synced and
    // closed.
    if (!err) std::cout << selfupdate::LowerHex(key->PublicKey()) << "\n";
  } else if (command == "public") {
    Result<SigningKey> key = loadKey(fs, privatePath);
    err = key ? Error() : key.error();
    if (!err) std::cout << selfupdate::LowerHex(key->PublicKey()) << "\n";
  } else if (command == "keyid" || command == "identity") {
    Result<std::vector<uint8_t>> pub = publicKeyFrom(fs, privatePath, publicHex);
    err = pub ? Error() : pub.error();
    if (!err && command == "keyid") std::cout << selfupdate::KeyID(*pub) << "\n";
    if (!err && command == "identity") {
      Result<std::string> identity = ReleaseIdentity(version, sequence, *pub);
      err = identity ? Error() : identity.error();
      if (!err) std::cout << *identity << "\n";
    }
  } else if (command == "build") {
    Result<SigningKey> key = loadKey(fs, privatePath);
    err = !key ? key.error()
          : payloadPath.empty() || outPath.empty()
              ? Error::Text("-private, -payload and -out are required")
              : build(fs, *key, payloadPath, version, sequence, outPath);
  } else if (command == "installation") {
    platform::LinuxClock clock;
    // Without -device-key, 32 random bytes become 64 lower-case hexadecimal digits, the form
    // WriteInstallation requires. This key is made before -root and -version are checked.
    if (deviceKey.empty()) {
      std::vector<uint8_t> bytes(32);
      platform::LinuxRandom random;
      err = random.Read(bytes);
      deviceKey = selfupdate::LowerHex(bytes);
    }
    if (!err) {
      err = root.empty() || version.empty() ? Error::Text("-root and -version are required")
                                            : WriteInstallation(fs, clock, root, version, deviceKey);
    }
  } else if (publicHex.empty() || packagePath.empty()) {
    err = Error::Text("-public and -package are required");
  } else if (command == "check-installation") {
    // The empty private path means only -public is used.
    Result<std::vector<uint8_t>> pub = publicKeyFrom(fs, "", publicHex);
    platform::LinuxRandom random;
    platform::LinuxClock clock;
    Result<std::vector<std::string>> checked =
        !pub          ? Fail(pub.error())
        : root.empty() ? Fail(Error::Text("-root is required"))
                       : CheckInstallation(fs, random, clock, root, *pub, packagePath);
    err = checked ? Error() : checked.error();
    if (checked) {
      for (const std::string& line : *checked) std::cout << "ok " << line << "\n";
    }
  } else {
    // Only verify reaches this branch.
    Result<std::vector<uint8_t>> pub = publicKeyFrom(fs, "", publicHex);
    err = !pub ? pub.error() : verify(fs, *pub, packagePath, floor);
  }
  // Every command failure is printed as "update_package: COMMAND: message" and exits with 1.
  if (err) {
    std::cerr << "update_package: " << command << ": " << err.text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace inkrelay::updatepackage

int main(int argc, char** argv) {
  // argv[0] is dropped, so args[0] is the command.
  return inkrelay::updatepackage::run(std::vector<std::string>(argv + 1, argv + argc));
}
