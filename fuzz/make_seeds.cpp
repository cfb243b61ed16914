// Writes the seeds that need the test-only signing key: a valid package (raw
// and as "header<NUL>payload") and a USB installation's inventory and receipt.
// Run once by hand when their formats change; the output lives in corpus/.
#include <cstdio>
#include <fstream>
#include <string>

#include "selfupdate/update_fixture.h"

using namespace inkrelay::selfupdate;

namespace {

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  auto key = fixture::TestOnlySigningKey();
  std::string payload = fixture::ArmExecutable(256, 'p');
  Manifest manifest = fixture::ManifestFor(key, payload, "1.2.3", 5);
  write(dir + "/fuzz_update_package/valid_raw",
        std::string(1, '\x00') + fixture::Package(key, manifest, payload));
  write(dir + "/fuzz_update_package/valid_signed",
        std::string(1, '\x01') + EncodeManifest(manifest) + std::string(1, '\0') + payload);
  auto files = fixture::InstallationFiles(payload, "1.0.0");
  write(dir + "/fuzz_inventory/usb_install", files[1] + std::string(1, '\0') + files[2]);
  return 0;
}
