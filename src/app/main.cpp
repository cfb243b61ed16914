// The one executable: validates the compiled release identity, builds the real
// seams, parses the command line and runs exactly one mode.
#include <iostream>
#include <string>
#include <vector>

#include "app/modes.h"
#include "app/options.h"
#include "app/release.h"
#include "base/flags.h"
#include "base/log.h"
#include "build_config.h"
#include "net/tls.h"
#include "pairing/pairing_transport.h"
#include "platform/clock.h"
#include "platform/device_paths.h"
#include "platform/filesystem.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/random.h"

int main(int argc, char** argv) {
  using namespace inkrelay;
  // First of all OpenSSL calls: it then never reads a configuration file, so
  // the device behaves the same whatever files it carries.
  net::InitOpenSSL();
  app::ReleaseIdentity identity;
  // Before the flags: no mode, not even -version, runs with a bad identity.
  if (base::Error err = app::initializeReleaseIdentity(buildconfig::kReleaseIdentity, identity)) {
    std::cerr << err.text() << "\n";
    return 1;
  }

  identity.hostPayloadForTests = buildconfig::kTestHostPayload;

  platform::LinuxFileSystem fs;
  platform::LinuxRandom random;
  platform::LinuxClock clock;
  platform::LinuxProcessRunner runner;
  platform::LinuxInterfaceLister interfaces;
  const platform::DevicePaths paths = platform::DevicePaths::Device();
  pairing::PairingTransportEnv pairingEnv;
  pairingEnv.SystemDNS.ResolvConfPath = paths.ResolverConfig;
  pairingEnv.Status = pairing::PairingStatusLogger(base::NewStandardLogger());
  pairing::PairingTransports pairingTransports(std::move(pairingEnv));
  const app::Seams seams{fs, random, clock, runner, interfaces, paths, pairingTransports};

  app::Options options;
  base::FlagSet flags(argc > 0 ? argv[0] : "inkrelayd", std::cerr);
  app::defineFlags(flags, options, std::string("https://") + buildconfig::kPublicHost, seams.Paths);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (base::Error err = flags.Parse(args)) return err.Is(base::kHelpRequested) ? 0 : 2;

  return app::RunMode(options, identity, seams);
}
