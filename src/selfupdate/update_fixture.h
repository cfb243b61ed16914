#pragma once

// Packages and installations for the tests and benchmarks of self-update.
// Never linked into the receiver.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "selfupdate/bundle.h"
#include "update_package/package_writer.h"

namespace inkrelay::selfupdate::fixture {

// The one private key in the repository. It signs test packages only; no
// release trusts it.
inline constexpr std::string_view kTestOnlySigningSeed = "inkrelay-test-only-signing-seed!";
updatepackage::SigningKey TestOnlySigningKey();
// A key map that trusts key.
KeyMap TrustedKeys(const updatepackage::SigningKey& key);

// size bytes that begin with the ELF header of a 32-bit ARM EABI5 executable.
std::string ArmExecutable(size_t size, char fill);
// The manifest of payload for this device.
Manifest ManifestFor(const updatepackage::SigningKey& key, std::string_view payload,
                     std::string version, uint64_t sequence);
// A package with the canonical header of manifest.
std::string Package(const updatepackage::SigningKey& key, const Manifest& manifest,
                    std::string_view payload);
// A package with exactly these header bytes, signed as they are.
std::string PackageWithHeader(const updatepackage::SigningKey& key, std::string_view header,
                              std::string_view payload);

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes a file, creating its parent directories.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0600);
// The content of a file, or "<missing>".
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// The error of a result, or a stand-in when it holds a value, so that a test
// that expects a failure fails cleanly instead of reading an empty error.
template <typename T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error::Text("unexpected success") : r.error();
}

// The three target files of a USB installation of executable at version,
// agreeing with each other.
std::array<std::string, 3> InstallationFiles(std::string_view executable, std::string_view version);
// Writes the three targets below root.
void Install(const std::string& root, const std::array<std::string, 3>& files);
// The three targets below root, each "<missing>" when absent.
std::array<std::string, 3> InstalledFiles(const std::string& root);

}  // namespace inkrelay::selfupdate::fixture
