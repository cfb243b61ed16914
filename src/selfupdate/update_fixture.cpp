/*
 * Builds signed update packages, fake ARM executables and matching three-file installations on
 * disk for self-update tests, and aborts the process on any setup failure. A fixed seed yields the
 * signing key, and TrustedKeys turns that key into the key map a verifier is given. ManifestFor
 * describes a payload by its size and digest, and Package encodes that manifest as the header that
 * PackageHead signs before the payload is appended. InstallationFiles returns an executable, an
 * inventory and a receipt whose digests agree, and Install and InstalledFiles pair them with
 * kTargets by index.
 */
#include "selfupdate/update_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "selfupdate/inventory.h"
#include "testsupport/files.h"

namespace inkrelay::selfupdate::fixture {

namespace {

// Tests cannot go on without their fixture; stop loudly.
[[noreturn]] void fatal(std::string_view what) {
  // %.*s prints exactly what.size() bytes, because a string_view need not end in a null byte.
  fprintf(stderr, "update fixture: %.*s\n", static_cast<int>(what.size()), what.data());
  // abort raises SIGABRT rather than exiting normally, so a test runner sees the fixture failure
  // as a crash.
  std::abort();
}

// A view over the same bytes, not a copy, so it is valid only while s is.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

updatepackage::SigningKey TestOnlySigningKey() {
  // Derived from the fixed seed each time, so repeated calls give keys built from the same bytes.
  auto key = updatepackage::SigningKey::FromSeed(bytesOf(kTestOnlySigningSeed));
  if (!key) fatal(key.error().text());
  return *key;
}

KeyMap TrustedKeys(const updatepackage::SigningKey& key) {
  std::vector<uint8_t> pub = key.PublicKey();
  // One entry, keyed by KeyID of the public key and mapping to that key's bytes.
  return KeyMap{{KeyID(pub), pub}};
}

std::string ArmExecutable(size_t size, char fill) {
  // Every byte starts as fill, and the header then overwrites the first 52 bytes, or all of them
  // when size is smaller; size 10 gives just the first 10 header bytes.
  std::string elf(size, fill);
  const uint8_t header[52] = {
      0x7f, 'E',  'L', 'F', 1, 1, 1,  0, 0, 0, 0, 0, 0, 0, 0, 0,  // ident
      2,    0,                                                    // e_type: executable
      40,   0,                                                    // e_machine: ARM
      1,    0,    0,   0,                                         // e_version
      0x54, 0x80, 0,   0,                                         // e_entry
      0x34, 0,    0,   0,                                         // e_phoff
      0,    0,    0,   0,                                         // e_shoff
      0,    4,    0,   5,                                         // e_flags: EABI5, hard float
      52,   0,    32,  0,   1, 0, 40, 0, 0, 0, 0, 0,              // sizes and counts
  };
  for (size_t i = 0; i < sizeof header && i < size; ++i) elf[i] = static_cast<char>(header[i]);
  return elf;
}

Manifest ManifestFor(const updatepackage::SigningKey& key, std::string_view payload,
                     std::string version, uint64_t sequence) {
  // Both size and digest are taken from payload, so a test that wants a mismatching manifest must
  // change the result afterwards.
  return updatepackage::ManifestFor(key, std::move(version), sequence,
                                    static_cast<int64_t>(payload.size()), digest(payload));
}

std::string PackageWithHeader(const updatepackage::SigningKey& key, std::string_view header,
                              std::string_view payload) {
  // The header is signed exactly as given; the payload is only concatenated after the signed head
  // here, so a header and payload that disagree still make a package.
  auto head = updatepackage::PackageHead(key, header);
  if (!head) fatal(head.error().text());
  return *head + std::string(payload);
}

std::string Package(const updatepackage::SigningKey& key, const Manifest& manifest,
                    std::string_view payload) {
  // The same as PackageWithHeader, with the header bytes produced by EncodeManifest.
  return PackageWithHeader(key, EncodeManifest(manifest), payload);
}

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why a mutable string is passed through
  // data().
  std::string pattern =
      (std::filesystem::temp_directory_path() / "inkrelay-update-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fatal("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  // Removed first so that a link in its place is replaced, not written through.
  std::filesystem::remove(path);
  if (!testsupport::WriteFile(path, content)) fatal("write " + path);
  // Set after writing so the file gets mode whatever umask applied when it was created; the result
  // of chmod is not checked.
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  // A missing file reads as the marker text, so a comparison with expected content fails on a
  // visible value.
  return testsupport::ReadFileIfAny(path).value_or("<missing>");
}

bool Exists(const std::string& path) { return testsupport::Exists(path); }

std::array<std::string, 3> InstallationFiles(std::string_view executable,
                                             std::string_view version) {
  // One digest goes into both inventory and receipt, and the receipt also records the inventory's
  // own digest, so the inventory must be complete before the receipt is built.
  std::string exeDigest = digest(executable);
  std::string inventory =
      "{\"Files\":[{\"Path\":\"bin/inkrelayd\",\"Scale\":1.50}],\"PayloadVersion\":\"" +
      std::string(version) +
      "\",\"Protocol\":\"zrq-receiver-payload/v1\",\"ReceiverPath\":"
      "\"复制到Kobo根目录/.adds/inkrelay/bin/inkrelayd\",\"ReceiverSha256\":\"" +
      exeDigest + "\",\"ReceiverVersion\":\"" + std::string(version) + "\"}";
  // The DeviceKey is 64 'd' characters and the third entry's hash is 64 'e' characters, neither
  // computed from content built here.
  std::string receipt =
      "{\"Schema\":1,\"Product\":\"QuillPost\",\"DeviceKey\":\"" + std::string(64, 'd') +
      "\",\"UpdatedUtc\":\"2025-06-01T08:00:00Z\",\"Files\":["
      "{\"Relative\":\".adds/inkrelay/bin/inkrelayd\",\"Hash\":\"" +
      exeDigest +
      "\"},"
      "{\"Relative\":\".adds/inkrelay/documentation/receiver-payload.json\",\"Hash\":\"" +
      digest(inventory) +
      "\"},"
      "{\"Relative\":\".adds/nm/inkrelay\",\"Hash\":\"" +
      std::string(64, 'e') + "\"}]}";
  // Order is executable, inventory, receipt; Install and InstalledFiles pair it with kTargets by
  // index.
  return {std::string(executable), inventory, receipt};
}

void Install(const std::string& root, const std::array<std::string, 3>& files) {
  for (size_t i = 0; i < kTargets.size(); ++i) {
    // Index 0, the executable from InstallationFiles, gets 0755 so it can run; the others get
    // 0644.
    WriteFile(root + "/" + std::string(kTargets[i]), files[i], i == 0 ? 0755 : 0644);
  }
}

std::array<std::string, 3> InstalledFiles(const std::string& root) {
  std::array<std::string, 3> files;
  for (size_t i = 0; i < kTargets.size(); ++i)
    files[i] = ReadFile(root + "/" + std::string(kTargets[i]));
  return files;
}

}  // namespace inkrelay::selfupdate::fixture
