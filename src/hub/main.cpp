// inkrelay-hub: the pairing service and public site that devices report to
// and browsers ask. Builds the real seams, parses the command line and serves.
#include <sys/resource.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "build_config.h"
#include "hub/hub_options.h"
#include "hub/hub_run.h"
#include "net/tls.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/random.h"
#include "platform/signals.h"

namespace {

// Every device holds a connection between its heartbeats: take every
// descriptor the system allows this process.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);  // the old limit still serves, only fewer
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace inkrelay;
  net::InitOpenSSL();
  hub::HubOptions options;
  base::FlagSet flags("inkrelay-hub", std::cerr);
  hub::DefineHubFlags(flags, options, std::string("https://") + buildconfig::kPublicHost);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (base::Error err = flags.Parse(args)) return err.Is(base::kHelpRequested) ? 0 : 2;
  if (!flags.Args().empty()) {
    std::cerr << "inkrelay-hub: unexpected argument " << flags.Args().front() << "\n";
    return 2;
  }
  auto settings = hub::CheckHubOptions(options);
  if (!settings) {
    std::cerr << "inkrelay-hub: " << settings.error().text() << "\n";
    return 2;
  }
  raiseDescriptorLimit();
  // Before any thread starts, so that every thread leaves the signals to it.
  platform::SignalContext signals;
  platform::LinuxClock clock;
  platform::LinuxRandom random;
  platform::LinuxFileSystem fs;
  return hub::RunHub(options, *settings, {clock, random, fs}, signals.ctx(), std::cout, std::cerr);
}
