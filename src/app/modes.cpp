/*
 * Runs exactly one short mode or the receiver, chosen from the parsed options. Each mode is a
 * plain function of the options, the release identity and the seams, and it reaches files, the
 * clock, randomness, processes and interfaces only through those seams. kModes pairs each mode
 * with a test on the options, and RunMode walks that table in order. The function it picks
 * supplies the process exit status.
 */
#include "app/modes.h"

#include <iostream>
#include <string>

#include "app/connection_display.h"
#include "app/forcewifi_lease_cli.h"
#include "app/receiver_run.h"
#include "app/self_update.h"
#include "app/short_modes.h"
#include "base/log.h"
#include "base/paths.h"
#include "build_config.h"
#include "control/control_client.h"
#include "deviceprofile/profile.h"
#include "display/draw_request.h"
#include "display/fbink.h"
#include "display/text_qr.h"
#include "forcewifi/forcewifi_lease.h"
#include "platform/network.h"

namespace inkrelay::app {

namespace {

// Needs only the install root, the file system, randomness and the clock. Its entry is first in
// kModes, so -recover-self-update wins over every other flag.
int updateRecovery(const Options&, const ReleaseIdentity&, const Seams& seams) {
  return runUpdateRecoveryMode(std::cerr, seams.Paths.InstallRoot, seams.FS, seams.Random,
                               seams.Clock);
}

// Prints only the version string. main has already validated the identity before any mode runs.
int printVersion(const Options&, const ReleaseIdentity& identity, const Seams&) {
  std::cout << identity.version << "\n";
  return 0;
}

// The profile comes from the file named by -device-version-file. If the model and firmware cannot
// be read, no JSON is printed and the status is 1. Otherwise DeviceInfoExitStatus decides the
// status, so printed JSON does not by itself mean exit 0.
int deviceInfo(const Options& o, const ReleaseIdentity&, const Seams& seams) {
  auto profile = deviceprofile::Read(seams.FS, o.deviceVersionFile);
  if (!profile) {
    std::cerr << "无法识别 Kobo 机型与固件。\n";
    return 1;
  }
  std::cout << deviceprofile::ProfileJSON(*profile) << "\n";
  return deviceprofile::DeviceInfoExitStatus(*profile);
}

int detectLANIP(const Options&, const ReleaseIdentity&, const Seams& seams) {
  // The detector is passed as a lambda, so printLANIPv4 decides when to call it. Any error it
  // returns is logged and gives status 1.
  if (base::Error err = printLANIPv4(std::cout, [&] { return platform::DetectLANIPv4(seams.Interfaces); })) {
    base::NewStandardLogger().Printf("detect LAN IPv4: {}", err.text());
    return 1;
  }
  return 0;
}

int acknowledgement(const Options& o, const ReleaseIdentity&, const Seams& seams) {
  display::DeviceScreen screen(seams.Runner, seams.FS, seams.Clock,
                               display::DisplayPaths::ForDevice(seams.Paths));
  // A truthy result from DrawAcknowledgement is an error and maps to status 1. The text drawn is
  // the -device-ack value.
  return screen.DrawAcknowledgement(base::Context::Background(), o.deviceAck) ? 1 : 0;
}

int stopRequest(const Options& o, const ReleaseIdentity&, const Seams& seams) {
  // A truthy result means the receiver stayed busy or the close was not confirmed. The message
  // then reports that nothing was forcibly interrupted, and the status is 1.
  if (control::RequestDeviceStop(base::Context::Background(), seams.FS, seams.Clock, o.sessionFile)) {
    std::cout << "接收器仍忙或关闭尚未确认；没有强制中断。\n";
    return 1;
  }
  return 0;
}

int textQRCode(const Options& o, const ReleaseIdentity&, const Seams&) {
  // The result holds either the rendered text or an error. On error it is logged and nothing
  // reaches stdout.
  auto rendered = display::RenderTextQRCode(o.qrText);
  if (!rendered) {
    base::NewStandardLogger().Printf("render text QR code: {}", rendered.error().text());
    return 1;
  }
  std::cout << *rendered << "\n";
  return 0;
}

int leaseAction(const Options& o, const ReleaseIdentity&, const Seams& seams) {
  // The lease is bound to the configuration and lease files. runForceWifiLeaseAction interprets
  // the action string and chooses the exit status.
  forcewifi::ForceWifiLease lease(seams.FS, seams.Random, o.forceWifiConfigFile,
                                  o.forceWifiLeaseFile);
  return runForceWifiLeaseAction(o.forceWifiLeaseAction, lease, std::cout, std::cerr);
}

// The adding code for the launcher's dialog: fetched from the running
// receiver, its QR image written beside the session file and, with
// -display-on-device, drawn by the receiver once the dialog is up.
int connectionDisplay(const Options& o, const ReleaseIdentity&, const Seams& seams) {
  ConnectionDisplayLog log = connectionDisplayLogger(seams.FS, seams.Clock, o.sessionFile);
  // Closes the diagnostic log on every return path, including both early exits with status 1.
  struct CloseLog {
    ConnectionDisplayLog& log;
    ~CloseLog() { log.close(); }
  } closeLog{log};
  const base::Context ctx = base::Context::Background();
  display::DeviceScreen screen(seams.Runner, seams.FS, seams.Clock,
                               display::DisplayPaths::ForDevice(seams.Paths));
  // The screen is reachable only through lambdas that capture it by reference. They stay valid
  // because the screen outlives every use of env within this function.
  const ConnectionDisplayEnv env{
      .FS = seams.FS,
      .Random = seams.Random,
      .Clock = seams.Clock,
      .UniversalDisplay = [&screen] { return screen.UniversalDisplay(); },
      .ReadCanvas = [&screen](const base::Context& c) { return screen.ReadCanvas(c); },
  };
  auto record =
      PrepareConnectionDisplayWithDiagnostics(ctx, o.sessionFile, o.pairingImageFile, log.log, env);
  // A falsy record means no adding code was obtained. The user is pointed at the public host
  // instead.
  if (!record) {
    std::cout << "暂时无法获取配对码，请确认 Wi-Fi 已连接后重试。\n已添加此 Kobo 的浏览器可直接打开 "
              << buildconfig::kPublicHost << " 尝试传书。\n";
    return 1;
  }
  // Drawing is scheduled only with -display-on-device. send forwards each control request to the
  // receiver located through the session file.
  if (o.displayOnDevice) {
    auto send = [&seams](const base::Context& c, const std::string& sessionFile,
                         const std::string& pathWithQuery) {
      return control::requestDeviceControl(c, seams.FS, seams.Clock, sessionFile, pathWithQuery);
    };
    // Only the image's base name is passed, not its full path. A truthy result means scheduling
    // was refused, so the status is 1 and the connection text is never printed.
    if (display::ScheduleConnectionQRCode(ctx, o.sessionFile, base::BasePath(o.pairingImageFile),
                                          record->Layout, send)) {
      std::cout << "接收器正在关闭或二维码绘制未就绪，请稍后再试。\n";
      return 1;
    }
  }
  // Reached only after any requested scheduling has succeeded. The text supplies its own line
  // ends, so only a flush follows.
  std::cout << display::ConnectionDisplayText(*record) << std::flush;
  return 0;
}

// Plain function pointers. The captureless lambdas in kModes convert to them implicitly.
struct Mode {
  bool (*selected)(const Options&);
  int (*run)(const Options&, const ReleaseIdentity&, const Seams&);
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

// Order decides conflicts. With both -version and -device-info set, printVersion runs because its
// entry comes first. When no test holds, as with no flags at all, the receiver runs.
int RunMode(const Options& options, const ReleaseIdentity& identity, const Seams& seams) {
  for (const Mode& mode : kModes) {
    if (mode.selected(options)) return mode.run(options, identity, seams);
  }
  return runReceiver(options, identity, seams);
}

}  // namespace inkrelay::app
