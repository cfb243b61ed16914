#include "app/receiver_run.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "app/power_hold.h"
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
#include "platform/process.h"
#include "receiver/server.h"

namespace inkrelay::app {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

constexpr auto kAuditEvery = 5s;
// A freshly installed copy that is not activated within this time stops, so the
// previous one can be brought back.
constexpr auto kProbationWindow = 120s;
constexpr auto kShutdownBudget = 10s;
// Installing, starting the new copy and waiting for its health.
constexpr auto kUpdateBudget = 100s;

// Ends a context at the first SIGINT or SIGTERM. The two signals are blocked in
// every thread (set before any other thread starts) and taken here, so from now
// on they no longer kill the process.
class SignalContext {
 public:
  SignalContext() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    auto c = base::Context::WithCancel(base::Context::Background());
    ctx_ = c.ctx;
    cancel_ = c.cancel;
    watcher_ = std::make_unique<base::Task>([this] { watch(); });
  }
  ~SignalContext() {
    stop_ = true;
    watcher_.reset();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  void watch() {
    const timespec poll{0, 100'000'000};
    while (!stop_) {
      if (sigtimedwait(&set_, nullptr, &poll) > 0) cancel_();
    }
  }

  sigset_t set_{}, previous_{};
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<base::Task> watcher_;
};

// Wakes the run loop whenever any of its sources reports.
class Inbox {
 public:
  void Poke() {
    {
      std::lock_guard lock(mu_);
      poked_ = true;
    }
    cv_.notify_all();
  }
  // Waits until poked or until the time comes; clears the poke.
  void WaitUntil(Steady::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return poked_; });
    poked_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool poked_ = false;
};

std::string deviceModel(const Options& o) {
  if (!o.deviceModel.empty()) return o.deviceModel;
  auto profile = deviceprofile::Read(o.deviceVersionFile);
  return profile ? profile->Model : receiver::kUnknownModel;
}

std::string deviceName(const Options& o, const std::string& model) {
  if (!o.deviceName.empty()) return o.deviceName;
  constexpr std::string_view kPrefix = "Kobo ";
  return model.starts_with(kPrefix) ? model.substr(kPrefix.size()) : model;
}

receiver::Config receiverConfig(const Options& o, const ReleaseIdentity& identity) {
  receiver::Config c;
  c.ReceiverVersion = identity.version;
  c.UpdateProbation = o.updateProbation;
  c.KeepReceiving = o.keepReceiving;
  c.AdvertiseHost = o.advertiseHost;
  c.CompletionGrace = o.completionGrace;
  c.Device.ID = o.deviceId;
  c.Device.Model = deviceModel(o);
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
  c.DrawQRCode = display::DrawDeviceQRCode;
  c.Logger = std::make_shared<const base::Logger>(base::NewServerLogger());
  configureUpdater(c, o.selfUpdateBootstrap, identity);
  return c;
}

// The pairing identity must be sound before a session starts whenever pairing is
// configured or has ever been used here. Returns false when the run must end.
bool pairingIdentityGuard(const Options& o, const base::Logger& log) {
  struct stat st{};
  bool lookupFailed = ::lstat(o.pairingSequenceFile.c_str(), &st) != 0;
  bool missing = lookupFailed && errno == ENOENT;
  if (o.pairingEndpoint.empty() && missing) return true;
  if (!o.deviceId.empty()) {
    log.Print("pairing requires persistent device identity, not --device-id");
    return false;
  }
  if (pairing::CheckPairingIdentityBeforeStart(o.deviceIdentityFile, o.pairingSequenceFile)) {
    log.Print("pairing identity recovery required");
    return false;
  }
  return true;
}

// The serving run of a started server: waits for the one ending event and
// shuts down. Returns after the shutdown steps.
class Run {
 public:
  Run(const Options& o, const ReleaseIdentity& identity, const base::Logger& log,
      const base::Context& signals, receiver::Server& server)
      : o_(o), identity_(identity), log_(log), signals_(signals), server_(server) {}

  void Serve() {
    announce();
    // Pairing reporting is not part of this build: say so when it was asked for,
    // and count it as finished at once.
    if (!o_.pairingEndpoint.empty()) {
      log_.Print("pairing unavailable; check local configuration or recovery state");
    }
    auto diagnostics = base::Context::WithCancel(base::Context::Background());
    platform::LinuxClock clock;
    base::Task diagnosticsTask([&] {
      logDeviceDiagnostics(diagnostics.ctx, log_, clock, [&] { return server_.ExpiryState().Active; });
    });

    listen();
    loop();
    diagnostics.cancel();
    shutdown();
  }

 private:
  void announce() {
    receiver::Session session = server_.SessionSnapshot();
    log_.Printf("Inkrelay Receiver {} started", identity_.version);
    log_.Printf("local URL: {}", session.LocalURL);
    log_.Printf("public origin: {}", o_.publicOrigin);
    auto expiry = std::chrono::time_point_cast<std::chrono::seconds>(server_.ExpiryState().ExpiresAt);
    log_.Printf("session idle deadline: {}", base::FormatRFC3339(expiry));
    log_.Printf("upload directory: {}", o_.uploadDir);
    log_.Printf("upload idle timeout: {}", base::FormatDuration(o_.uploadIdleTimeout));
  }

  void listen() {
    auto poke = [this] { inbox_.Poke(); };
    // Only a receiver that can install updates listens for them; the server
    // refuses an apply that nobody would take.
    if (server_.config().UpdateRuntimeReady) {
      updates_ = &server_.UpdateRequested();
      updates_->Ready().SetListener(poke);
    }
    server_.CompletionRequested().SetListener(poke);
    server_.StopRequested().SetListener(poke);
    server_.LifecycleChanged().SetListener(poke);
    server_.Errors().Ended().SetListener(poke);
    signalCallback_ = signals_.OnCancel(poke);
  }

  void unlisten() {
    if (updates_) updates_->Ready().SetListener({});
    server_.CompletionRequested().SetListener({});
    server_.StopRequested().SetListener({});
    server_.LifecycleChanged().SetListener({});
    server_.Errors().Ended().SetListener({});
    signals_.RemoveCallback(signalCallback_);
  }

  // The idle timer runs on elapsed time towards the wall-clock idle deadline;
  // none while operations are in progress.
  void armIdleTimer() {
    receiver::Expiry e = server_.ExpiryState();
    if (e.Active) {
      idleAt_.reset();
      return;
    }
    auto left = e.ExpiresAt - std::chrono::system_clock::now();
    idleAt_ = Steady::now() + std::max<std::chrono::nanoseconds>(left, 0ns);
  }

  void servingEnded() {
    if (base::Error err = server_.Errors().Err()) log_.Printf("receiver failed: {}", err.text());
  }

  void loop() {
    const auto probationEnds = Steady::now() + kProbationWindow;
    armIdleTimer();
    auto nextAudit = Steady::now() + kAuditEvery;
    for (;;) {
      if (server_.Errors().Closed()) {
        servingEnded();
        return;
      }
      if (server_.CompletionRequested().TryTake()) {
        completionGrace();
        return;
      }
      if (server_.LifecycleChanged().TryTake()) armIdleTimer();
      if (server_.StopRequested().TryTake()) {
        log_.Print("manual close accepted; stopping receiver");
        return;
      }
      if (signals_.Done()) {
        log_.Print("stopping receiver");
        return;
      }
      if (updates_) {
        if ((accepted_ = updates_->TryTake())) {
          log_.Print("receiver update accepted; draining current process");
          return;
        }
      }
      auto now = Steady::now();
      if (now >= nextAudit) {
        nextAudit = now + kAuditEvery;
        if (server_.UpdateInProbation() && now > probationEnds) {
          log_.Print("receiver update probation expired without activation; stopping");
          return;
        }
        if (server_.RequestIdleStop(std::chrono::system_clock::now())) {
          log_.Print("session idle timeout elapsed after wall-clock audit; stopping receiver");
          return;
        }
      }
      if (idleAt_ && now >= *idleAt_) {
        if (server_.RequestIdleStop(std::chrono::system_clock::now())) {
          log_.Print("session idle timeout elapsed; stopping receiver");
          return;
        }
        armIdleTimer();
      }
      auto wake = nextAudit;
      if (idleAt_) wake = std::min(wake, *idleAt_);
      inbox_.WaitUntil(wake);
    }
  }

  void completionGrace() {
    log_.Printf("batch completed; stopping receiver in {}", base::FormatDuration(o_.completionGrace));
    auto graceEnds = Steady::now() + o_.completionGrace;
    for (;;) {
      if (server_.Errors().Closed()) {
        servingEnded();
        return;
      }
      if (signals_.Done()) {
        log_.Print("stopping receiver");
        return;
      }
      if (Steady::now() >= graceEnds) {
        log_.Print("batch completion grace elapsed; stopping receiver");
        return;
      }
      inbox_.WaitUntil(graceEnds);
    }
  }

  void shutdown() {
    unlisten();
    auto budget = base::Context::WithTimeout(base::Context::Background(), kShutdownBudget);
    base::Error closed = server_.Close(budget.ctx);
    if (closed) log_.Printf("receiver shutdown: {}", closed.text());
    // Without a deadline: waits until a drawing in progress has finished.
    (void)server_.Display().close(base::Context::Background());
    if (int64_t published = server_.PublishedCount(); published > 0) {
      log_.Printf(
          "published {} file(s); waiting for the user to finish the ForceWifi lease and run the "
          "NickelMenu full rescan",
          published);
    }
    if (accepted_) applyUpdate(!closed);
  }

  // Only after a clean shutdown: the old process might otherwise still hold
  // what the new one needs.
  void applyUpdate(bool cleanShutdown) {
    if (!cleanShutdown) {
      log_.Print("receiver update not applied: previous runtime shutdown unconfirmed");
      return;
    }
    auto update = base::Context::WithTimeout(base::Context::Background(), kUpdateBudget);
    base::Error err = performReceiverUpdate(update.ctx, server_.config(), *accepted_,
                                            [this] { return server_.UpdateQuiescent(); });
    if (err) {
      log_.Printf("receiver update result: {}", err.text());
    } else {
      log_.Printf("receiver update activated: {}", accepted_->Version);
    }
  }

  const Options& o_;
  const ReleaseIdentity& identity_;
  const base::Logger& log_;
  const base::Context& signals_;
  receiver::Server& server_;
  Inbox inbox_;
  uint64_t signalCallback_ = 0;
  std::optional<Steady::time_point> idleAt_;
  receiver::UpdateQueue* updates_ = nullptr;
  std::optional<selfupdate::Summary> accepted_;
};

}  // namespace

int runReceiver(const Options& o, const ReleaseIdentity& identity) {
  const base::Logger log = base::NewStandardLogger();
  SignalContext signals;

  // The build's optional DNS diagnostics, beside the receiver until the end.
  platform::LinuxClock dnsClock;
  platform::LinuxProcessRunner dnsRunner;
  platform::LinuxFileSystem dnsFiles;
  auto dnsDiagnostics = pairing::PairingDNSDiagnosticsTask::Start(
      buildconfig::kDNSDiagnostics, signals.ctx(), o.pairingEndpoint,
      [&log](std::string_view line) { log.Print(line); },
      pairing::DNSDiagnosticsEnv(dnsClock, dnsRunner, dnsFiles));

  // Held from here to the very end, start failures included.
  auto wakeLock = base::Context::WithCancel(base::Context::Background());
  auto holder = startTimedWakeLock(wakeLock.ctx, log, defaultWakeLockConfig());
  auto release = [&] {
    wakeLock.cancel();
    holder.reset();
    dnsDiagnostics.reset();
    return 0;
  };

  if (o.advertiseHost.empty() && o.networkWait > 0ns) {
    log.Printf("waiting up to {} for a usable LAN IPv4 address", base::FormatDuration(o.networkWait));
    if (base::Error err = waitForLANIPv4(signals.ctx(), o.networkWait, 500ms,
                                         [] { return platform::DetectLANIPv4(); })) {
      log.Printf("start receiver: {}", err.text());
      return release();
    }
  }
  if (!pairingIdentityGuard(o, log)) return release();

  auto server = receiver::Start(receiverConfig(o, identity));
  if (!server) {
    log.Printf("start receiver: {}", server.error().text());
    return release();
  }
  Run(o, identity, log, signals.ctx(), **server).Serve();
  server->reset();
  return release();
}

}  // namespace inkrelay::app
