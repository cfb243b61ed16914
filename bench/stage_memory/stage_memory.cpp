// Stages an update package of PAYLOAD_MIB (default 32) over an installation
// whose executable has INSTALLED_MIB (default 4), reading the package from a
// file in 64 KiB pieces the way a network body arrives, and prints the
// resident memory before staging and its peak during staging.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/filesystem.h"
#include "selfupdate/inventory.h"
#include "selfupdate/transaction.h"
#include "selfupdate/update_fixture.h"

namespace {

using namespace inkrelay;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // Matching only at the start of a line keeps a field from matching another that merely
    // contains its name; strtol skips the padding after the colon and stops at the trailing " kB",
    // and -1 means the field never appeared.
    if (line.rfind(field + ":", 0) == 0)
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Lets VmHWM report the peak from now on.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // If the write is refused, main stops rather than print a peak that could predate staging.
  return static_cast<bool>(out.flush());
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "stage_memory: %s\n", what.c_str());
  std::exit(1);
}

// Streams an ARM executable of the given size into a file and returns its digest.
std::string writePayload(const std::string& path, int64_t size) {
  std::ofstream out(path, std::ios::binary);
  // Only the first 64 KiB piece comes from ArmExecutable; each later piece is the same length but
  // all 'q'. A 32 MiB payload is 512 pieces, and a size that is not a multiple of 64 KiB ends with
  // a short piece.
  std::string chunk = selfupdate::fixture::ArmExecutable(64 * 1024, 'p');
  selfupdate::Sha256 sha;
  for (int64_t left = size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    // Hashing exactly the n bytes written keeps the digest equal to the file's contents, short
    // last piece included.
    sha.Update({reinterpret_cast<const uint8_t*>(chunk.data()), n});
    left -= static_cast<int64_t>(n);
    chunk.assign(chunk.size(), 'q');
  }
  if (!out.flush()) fail("write payload");
  return sha.HexDigest();
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are whole MiB, shifted into bytes: "8" gives 8 << 20 = 8388608 bytes.
  const int64_t payloadBytes = (argc > 1 ? std::atoll(argv[1]) : 32) << 20;
  const int64_t installedBytes = (argc > 2 ? std::atoll(argv[2]) : 4) << 20;
  selfupdate::fixture::TempDir dir;
  const std::string root = dir.path() + "/inkrelay";
  platform::LinuxFileSystem fs;
  platform::LinuxRandom random;
  platform::LinuxClock clock;
  const auto key = selfupdate::fixture::TestOnlySigningKey();

  selfupdate::fixture::Install(
      root, selfupdate::fixture::InstallationFiles(
                selfupdate::fixture::ArmExecutable(installedBytes, 'o'), "0.4.20"));
  const std::string payloadPath = dir.path() + "/payload";
  const std::string packagePath = dir.path() + "/package";
  std::string sha = writePayload(payloadPath, payloadBytes);
  {
    auto manifest = updatepackage::ManifestFor(key, "0.5.0", 2, payloadBytes, sha);
    auto in = fs.Open(payloadPath, O_RDONLY, 0);
    auto out = fs.Open(packagePath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!in || !out) fail("open package files");
    platform::UniqueFd payload(fs, *in), package(fs, *out);
    selfupdate::FileReader reader(fs, payload.get());
    selfupdate::FileWriter writer(fs, package.get());
    if (base::Error err = updatepackage::WritePackage(key, manifest, reader, writer))
      fail(err.text());
  }
  // The finished package is read from its start, in the pieces FileReader hands to Stage, standing
  // in for a request body.
  auto packageFd = fs.Open(packagePath, O_RDONLY, 0);
  if (!packageFd) fail(packageFd.error().text());
  platform::UniqueFd package(fs, *packageFd);
  selfupdate::FileReader body(fs, package.get());
  selfupdate::Manager manager(
      root, selfupdate::Policy{selfupdate::fixture::TrustedKeys(key), 1, "receiver-binary/v1"}, fs,
      random, clock);

  // The resident size is taken before the peak is reset, so growth counts only what Stage adds on
  // top of the setup above.
  const long before = statusKiB("VmRSS");
  if (!resetPeak()) fail("cannot reset the peak resident size (/proc/self/clear_refs)");
  auto start = std::chrono::steady_clock::now();
  auto summary = manager.Stage(body);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The peak is read before the result is checked, so a failed stage still leaves it measured; the
  // program then exits without printing.
  const long peak = statusKiB("VmHWM");
  if (!summary) fail("stage: " + summary.error().text());

  auto packageInfo = fs.Fstat(package.get());
  std::printf("package            %lld bytes (payload %lld MiB)\n",
              static_cast<long long>(packageInfo ? packageInfo->size : -1),
              static_cast<long long>(payloadBytes >> 20));
  std::printf("installed exe      %lld MiB (read whole for its old copy)\n",
              static_cast<long long>(installedBytes >> 20));
  std::printf("staging time       %.2f s (%.1f MiB/s, includes every fsync)\n", seconds,
              static_cast<double>(payloadBytes >> 20) / seconds);
  std::printf("resident before    %ld KiB\n", before);
  std::printf("peak during stage  %ld KiB\n", peak);
  // Growth is set against the payload: 4096 KiB over a 32 MiB payload gives 4096 * 1024 / 33554432
  // = 12.5%.
  std::printf(
      "growth             %ld KiB = %.1f%% of the payload\n", peak - before,
      100.0 * static_cast<double>(peak - before) * 1024 / static_cast<double>(payloadBytes));
  return 0;
}
