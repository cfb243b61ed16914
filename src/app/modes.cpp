#include "app/modes.h"

#include <iostream>
#include <string>

#include "app/forcewifi_lease_cli.h"
#include "app/receiver_run.h"
#include "app/self_update.h"
#include "app/short_modes.h"
#include "base/log.h"
#include "deviceprofile/profile.h"
#include "display/fbink.h"
#include "display/text_qr.h"
#include "platform/network.h"

namespace inkrelay::app {

namespace {

int updateRecovery(const Options&, const ReleaseIdentity&) { return runUpdateRecoveryMode(std::cerr); }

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

int acknowledgement(const Options& o, const ReleaseIdentity&) {
  return display::DrawDeviceAcknowledgement(base::Context::Background(), o.deviceAck) ? 1 : 0;
}

int textQRCode(const Options& o, const ReleaseIdentity&) {
  auto rendered = display::RenderTextQRCode(o.qrText);
  if (!rendered) {
    base::NewStandardLogger().Printf("render text QR code: {}", rendered.error().text());
    return 1;
  }
  std::cout << *rendered << "\n";
  return 0;
}

int leaseAction(const Options& o, const ReleaseIdentity&) {
  return runForceWifiLeaseAction(o.forceWifiLeaseAction, o.forceWifiConfigFile,
                                 o.forceWifiLeaseFile, std::cout, std::cerr);
}

struct Mode {
  bool (*selected)(const Options&);
  int (*run)(const Options&, const ReleaseIdentity&);
};

// The first test that holds wins.
const Mode kModes[] = {
    {[](const Options& o) { return o.recoverSelfUpdate; }, updateRecovery},
    {[](const Options& o) { return o.version; }, printVersion},
    {[](const Options& o) { return o.deviceInfo; }, deviceInfo},
    {[](const Options& o) { return !o.deviceAck.empty(); }, acknowledgement},
    {[](const Options& o) { return o.detectLanIp; }, detectLANIP},
    {[](const Options& o) { return !o.qrText.empty(); }, textQRCode},
    {[](const Options& o) { return !o.forceWifiLeaseAction.empty(); }, leaseAction},
};

}  // namespace

int RunMode(const Options& options, const ReleaseIdentity& identity) {
  for (const Mode& mode : kModes) {
    if (mode.selected(options)) return mode.run(options, identity);
  }
  return runReceiver(options, identity);
}

}  // namespace inkrelay::app
