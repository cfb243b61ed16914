#include "app/modes.h"

#include <iostream>
#include <string>

#include "app/short_modes.h"
#include "base/log.h"
#include "deviceprofile/profile.h"
#include "platform/network.h"

namespace inkrelay::app {

namespace {

int printVersion(const Options&, const ReleaseIdentity& identity) {
  std::cout << identity.version << "\n";
  return 0;
}

int deviceInfo(const Options& o, const ReleaseIdentity&) {
  auto profile = deviceprofile::Read(o.deviceVersionFile);
  if (!profile) {
    std::cerr << "无法识别 Kobo 机型与固件。\n";
    return 1;
  }
  std::cout << deviceprofile::ProfileJSON(*profile) << "\n";
  return deviceprofile::DeviceInfoExitStatus(*profile);
}

int detectLANIP(const Options&, const ReleaseIdentity&) {
  if (base::Error err = printLANIPv4(std::cout, [] { return platform::DetectLANIPv4(); })) {
    base::NewStandardLogger().Printf("detect LAN IPv4: {}", err.text());
    return 1;
  }
  return 0;
}

struct Mode {
  bool (*selected)(const Options&);
  int (*run)(const Options&, const ReleaseIdentity&);
};

// The first test that holds wins.
const Mode kModes[] = {
    {[](const Options& o) { return o.version; }, printVersion},
    {[](const Options& o) { return o.deviceInfo; }, deviceInfo},
    {[](const Options& o) { return o.detectLanIp; }, detectLANIP},
};

}  // namespace

int RunMode(const Options& options, const ReleaseIdentity& identity) {
  for (const Mode& mode : kModes) {
    if (mode.selected(options)) return mode.run(options, identity);
  }
  std::cerr << "inkrelayd: this build has no receiver mode yet\n";
  return 1;
}

}  // namespace inkrelay::app
