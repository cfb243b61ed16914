#include "app/modes.h"

#include <iostream>
#include <string>

#include "app/connection_display.h"
#include "app/forcewifi_lease_cli.h"
#include "app/receiver_run.h"
#include "app/self_update.h"
#include "app/short_modes.h"
#include "base/log.h"
#include "build_config.h"
#include "control/control_client.h"
#include "deviceprofile/profile.h"
#include "base/paths.h"
#include "display/draw_request.h"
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

int stopRequest(const Options& o, const ReleaseIdentity&) {
  if (control::RequestDeviceStop(base::Context::Background(), o.sessionFile)) {
    std::cout << "接收器仍忙或关闭尚未确认；没有强制中断。\n";
    return 1;
  }
  return 0;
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

// The adding code for the launcher's dialog: fetched from the running
// receiver, its QR image written beside the session file and, with
// -display-on-device, drawn by the receiver once the dialog is up.
int connectionDisplay(const Options& o, const ReleaseIdentity&) {
  ConnectionDisplayLog log = connectionDisplayLogger(o.sessionFile);
  struct CloseLog {
    ConnectionDisplayLog& log;
    ~CloseLog() { log.close(); }
  } closeLog{log};
  const base::Context ctx = base::Context::Background();
  auto record = PrepareConnectionDisplayWithDiagnostics(ctx, o.sessionFile, o.pairingImageFile,
                                                        log.log);
  if (!record) {
    std::cout << "暂时无法获取配对码，请确认 Wi-Fi 已连接后重试。\n已添加此 Kobo 的浏览器可直接打开 "
              << buildconfig::kPublicHost << " 尝试传书。\n";
    return 1;
  }
  if (o.displayOnDevice) {
    std::string imageName = base::BasePath(o.pairingImageFile);
    if (display::ScheduleConnectionQRCode(ctx, o.sessionFile, imageName, record->Layout,
                                          control::requestDeviceControl)) {
      std::cout << "接收器正在关闭或二维码绘制未就绪，请稍后再试。\n";
      return 1;
    }
  }
  std::cout << display::ConnectionDisplayText(*record) << std::flush;
  return 0;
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
    {[](const Options& o) { return o.requestStop; }, stopRequest},
    {[](const Options& o) { return o.connectionDisplay; }, connectionDisplay},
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
