/*
 * Runs the receiver from start to end under the process's signal context. runReceiver first starts
 * the optional DNS diagnostics and the wake-lock holder, may then wait for a LAN address, and
 * checks the pairing identity. It then starts the server with a config built from the options and
 * a screen for QR codes, and serve logs the start and runs pairing, the updater and device
 * diagnostics beside the server until WaitForEnd returns, then shuts down. Every exit path goes
 * through release, which stops the holder and the DNS task, and the function always returns 0.
 */
#include "app/receiver_run.h"

#include <chrono>
#include <memory>

#include "app/pairing_run.h"
#include "app/power_hold.h"
#include "app/run_loop.h"
#include "app/self_update.h"
#include "base/log.h"
#include "base/task.h"
#include "base/time_text.h"
#include "base/text.h"
#include "build_config.h"
#include "deviceprofile/profile.h"
#include "display/fbink.h"
#include "pairing/dns_diagnostics.h"
#include "pairing/identity.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/network.h"
#include "platform/signals.h"
#include "receiver/server.h"

namespace inkrelay::app {

using namespace std::chrono_literals;

namespace {

// Seams are owned by main; the receiver's environment holds them without owning.
template <class T>
std::shared_ptr<T> borrowed(T& seam) {
  // An empty owner gives a pointer that shares no ownership, so the environment never deletes a
  // seam.
  return std::shared_ptr<T>(std::shared_ptr<T>(), &seam);
}

std::string deviceModel(const Options& o, platform::FileSystem& fs) {
  // An explicit model wins; otherwise the device profile file decides, and an unreadable profile
  // gives the unknown model.
  if (!o.deviceModel.empty()) return o.deviceModel;
  auto profile = deviceprofile::Read(fs, o.deviceVersionFile);
  return profile ? profile->Model : receiver::kUnknownModel;
}

std::string deviceName(const Options& o, const std::string& model) {
  if (!o.deviceName.empty()) return o.deviceName;
  constexpr std::string_view kPrefix = "Kobo ";
  // A model that starts with the prefix is named without it; any other model is used whole.
  return model.starts_with(kPrefix) ? model.substr(kPrefix.size()) : model;
}

receiver::Config receiverConfig(const Options& o, const ReleaseIdentity& identity,
                                const Seams& seams, const display::DeviceScreen& screen) {
  platform::FileSystem& fs = seams.FS;
  receiver::Config c;
  c.ReceiverVersion = identity.version;
  c.UpdateProbation = o.updateProbation;
  c.KeepReceiving = o.keepReceiving;
  c.AdvertiseHost = o.advertiseHost;
  c.CompletionGrace = o.completionGrace;
  c.Device.ID = o.deviceId;
  c.Device.Model = deviceModel(o, fs);
  c.Device.Name = deviceName(o, c.Device.Model);
  c.DeviceIdentityFile = o.deviceIdentityFile;
  c.DeviceIDFile = o.deviceIdFile;
  c.ListenAddress = o.listen;
  c.MaxBytes = o.maxBytes;
  c.MinFreeBytes = o.minFreeBytes;
  c.PairingImageFile = o.pairingImageFile;
  c.PublicOrigin = o.publicOrigin;
  c.PublicURL = o.publicUrl;
  c.LibraryDirectory = o.libraryDir;
  c.SessionFile = o.sessionFile;
  c.SessionTTL = o.ttl;
  c.StatusFile = o.statusFile;
  c.UploadDirectory = o.uploadDir;
  c.UploadIdleTimeout = o.uploadIdleTimeout;
  // The callback holds screen by reference, so the screen must outlive the server, as runReceiver
  // arranges.
  c.DrawQRCode = [&screen](const base::Context& ctx, const std::string& imagePath,
                           const std::optional<display::QRGeometry>& geometry) {
    return screen.DrawQRCode(ctx, imagePath, geometry);
  };
  c.Logger = std::make_shared<const base::Logger>(base::NewServerLogger());
  configureUpdater(c, o.selfUpdateBootstrap, identity, seams);
  return c;
}

// The pairing identity must be sound before a session starts whenever pairing is
// configured or has ever been used here. Returns false when the run must end.
bool pairingIdentityGuard(const Options& o, platform::FileSystem& fs, const base::Logger& log) {
  // Only a not-exist error counts as missing; any other Lstat failure is treated as not missing,
  // so the checks below run.
  auto sequence = fs.Lstat(o.pairingSequenceFile);
  bool missing = !sequence && sequence.error().Is(base::kNotExist);
  if (o.pairingEndpoint.empty() && missing) return true;
  // A fixed device id from the options is refused whenever pairing applies.
  if (!o.deviceId.empty()) {
    log.Print("pairing requires persistent device identity, not --device-id");
    return false;
  }
  // A non-empty result means the identity or sequence files need recovery, and the run stops
  // before any session starts.
  if (pairing::CheckPairingIdentityBeforeStart(fs, o.deviceIdentityFile, o.pairingSequenceFile)) {
    log.Print("pairing identity recovery required");
    return false;
  }
  return true;
}

// The serving run of a started server: announces it, samples the device's
// diagnostics while waiting for the one ending event, and shuts down.
void serve(const Options& o, const ReleaseIdentity& identity, const Seams& seams,
           const base::Logger& log, const base::Context& signals, receiver::Server& server) {
  receiver::Session session = server.SessionSnapshot();
  log.Printf("Inkrelay Receiver {} started", identity.version);
  log.Printf("local URL: {}", session.LocalURL);
  log.Printf("public origin: {}", o.publicOrigin);
  auto expiry = std::chrono::time_point_cast<std::chrono::seconds>(server.ExpiryState().ExpiresAt);
  log.Printf("session idle deadline: {}", base::FormatRFC3339(expiry));
  log.Printf("upload directory: {}", o.uploadDir);
  log.Printf("upload idle timeout: {}", base::FormatDuration(o.uploadIdleTimeout));
  // Built after the server starts and declared before served and the diagnostics task, so it is
  // destroyed after them, which is still before runReceiver drops the server.
  PairingRun pairing(o, seams, log, server);

  // The self-update is given the server's config and its quiescence check.
  ServedServer served(server, [&](const base::Context& ctx, const selfupdate::Summary& summary) {
    return performReceiverUpdate(ctx, server.config(), summary,
                                 [&] { return server.UpdateQuiescent(); }, seams);
  });
  // Derived from Background rather than the signal context, so diagnostics keep sampling until
  // WaitForEnd has returned.
  auto diagnostics = base::Context::WithCancel(base::Context::Background());
  base::Task diagnosticsTask([&] {
    logDeviceDiagnostics(diagnostics.ctx, log, seams.FS, seams.Clock,
                         [&] { return server.ExpiryState().Active; },
                         {.InterfaceDir = seams.Paths.WifiInterface});
  });
  std::optional<selfupdate::Summary> accepted =
      WaitForEnd(signals, seams.Clock, log, served, o.completionGrace);
  diagnostics.cancel();
  ShutDown(seams.Clock, log, served, pairing, accepted);
}

}  // namespace

int runReceiver(const Options& o, const ReleaseIdentity& identity, const Seams& seams) {
  const base::Logger log = base::NewStandardLogger();
  platform::SignalContext signals;

  // The build's optional DNS diagnostics, beside the receiver until the end.
  pairing::DNSDiagnosticsEnv dnsEnv(seams.Clock, seams.Runner, seams.FS);
  dnsEnv.ResolvConfPath = seams.Paths.ResolverConfig;
  // The DNS task starts with the signal context and the pairing endpoint, and whether it runs at
  // all depends on the build flag.
  auto dnsDiagnostics = pairing::PairingDNSDiagnosticsTask::Start(
      buildconfig::kDNSDiagnostics, signals.ctx(), o.pairingEndpoint,
      [&log](std::string_view line) { log.Print(line); }, std::move(dnsEnv));

  // Held from here to the very end, start failures included.
  auto wakeLock = base::Context::WithCancel(base::Context::Background());
  // The holder's context comes from Background rather than signals, so a signal ends serving but
  // the lock stays held until release.
  auto holder = startTimedWakeLock(wakeLock.ctx, log, seams.FS, seams.Clock,
                                   defaultWakeLockConfig(seams.Paths));
  // Cancel comes before dropping the holder so that its loop ends and writes the release; every
  // return of runReceiver goes through here and yields 0.
  auto release = [&] {
    wakeLock.cancel();
    holder.reset();
    dnsDiagnostics.reset();
    return 0;
  };

  // The wait applies only when no advertise host is set and a positive wait is configured; it
  // polls every 500 ms, and a signal ends it early.
  if (o.advertiseHost.empty() && o.networkWait > 0ns) {
    log.Printf("waiting up to {} for a usable LAN IPv4 address", base::FormatDuration(o.networkWait));
    if (base::Error err = waitForLANIPv4(signals.ctx(), seams.Clock, o.networkWait, 500ms, [&] {
          return platform::DetectLANIPv4(seams.Interfaces);
        })) {
      log.Printf("start receiver: {}", err.text());
      return release();
    }
  }
  if (!pairingIdentityGuard(o, seams.FS, log)) return release();

  // Declared before the server so it outlives the server, whose QR callback refers to it.
  display::DeviceScreen screen(seams.Runner, seams.FS, seams.Clock,
                               display::DisplayPaths::ForDevice(seams.Paths));
  receiver::Environment env;
  env.Clock = borrowed(seams.Clock);
  env.Random = borrowed(seams.Random);
  env.FS = borrowed(seams.FS);
  env.Interfaces = borrowed(seams.Interfaces);
  auto server = receiver::Start(receiverConfig(o, identity, seams, screen), std::move(env));
  if (!server) {
    log.Printf("start receiver: {}", server.error().text());
    return release();
  }
  serve(o, identity, seams, log, signals.ctx(), **server);
  // Drops the server before the screen and the seam holders go out of scope, then releases the
  // wake lock.
  server->reset();
  return release();
}

}  // namespace inkrelay::app
