// Start-up of the receiver server and its serving task.

#include "receiver/server.h"

#include <cstring>
#include <regex>

#include "base/paths.h"
#include "base/text.h"
#include "net/ip.h"
#include "net/listener.h"
#include "net/server.h"
#include "net/socket.h"
#include "pairing/identity.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "platform/network.h"
#include "platform/random.h"
#include "receiver/device_control.h"
#include "receiver/pairing_image.h"
#include "receiver/public_url.h"
#include "receiver/publication.h"
#include "receiver/upload_recovery.h"
#include "receiver/upload_request.h"
#include "receiver/upload_storage.h"

namespace inkrelay::receiver {

using base::Error;
using base::Fail;
using base::Result;

namespace {

const std::regex kProbationPattern("^[a-f0-9]{32}$");

// A closing control socket gets this long when start-up fails after it began.
constexpr auto kControlCloseBudget = std::chrono::seconds(1);

// Steps to undo when start-up fails, run last first.
class CleanupList {
 public:
  ~CleanupList() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void Clear() { steps_.clear(); }

 private:
  std::vector<std::function<void()>> steps_;
};

// An advertised host that is a concrete IPv4 address (plain or IPv4-mapped),
// or nullopt.
std::optional<net::IP> concreteIPv4(const std::string& host) {
  std::optional<net::IP> ip = net::ParseIP(host);
  if (!ip || !net::IsIPv4(*ip)) return std::nullopt;
  if ((*ip)[12] == 0 && (*ip)[13] == 0 && (*ip)[14] == 0 && (*ip)[15] == 0) return std::nullopt;
  return ip;
}

// The device seams come from whoever wires the executable; only the control
// socket has a default, the real one.
Error completeEnvironment(Environment& env) {
  if (!env.Clock || !env.Random || !env.FS || !env.Interfaces) {
    return Error::Text(
        "receiver environment needs a clock, a random source, a file system and "
        "an interface lister");
  }
  if (!env.StartPairingControl) env.StartPairingControl = StartDeviceControl;
  return {};
}

net::ServerOptions httpOptions(const Config& config, int maxConnections,
                               int maxWaitingConnections) {
  net::ServerOptions options;
  options.ReadTimeout = std::chrono::minutes(30);
  options.ReadHeaderTimeout = std::chrono::seconds(10);
  options.WriteTimeout = std::chrono::minutes(30);
  options.IdleTimeout = std::chrono::seconds(60);
  options.MaxHeaderBytes = 16384;
  options.MaxConnections = static_cast<size_t>(maxConnections);
  options.MaxWaitingConnections = static_cast<size_t>(maxWaitingConnections);
  options.ErrorLog = [logger = config.Logger](std::string_view line) { logger->Print(line); };
  return options;
}

UploadStorage uploadStorageFor(const Config& config, const Environment& env,
                               const std::string& staging, const UploadDigest* digest) {
  UploadStorage storage;
  storage.UploadDirectory = config.UploadDirectory;
  storage.StagingDirectory = staging;
  storage.LibraryDirectory = config.LibraryDirectory;
  storage.MaxBytes = config.MaxBytes;
  storage.MinFreeBytes = config.MinFreeBytes;
  storage.UploadIdleTimeout = config.UploadIdleTimeout;
  storage.FS = env.FS.get();
  storage.Random = env.Random.get();
  storage.Clock = env.Clock.get();
  storage.Digest = digest;
  storage.Logger = config.Logger.get();
  return storage;
}

}  // namespace

Server::Server(Config config, Environment env, Founding founding)
    : config_(std::move(config)),
      env_(std::move(env)),
      allowedOrigins_(std::move(founding.AllowedOrigins)),
      pairPNG_(std::move(founding.PairPNG)),
      pairingIP_(founding.PairingIP),
      uploadDigest_(std::move(founding.Digest)),
      uploadRootLock_(std::move(founding.UploadRootLock)),
      state_(SessionSeams{*env_.Clock, *env_.FS, *env_.Random, *config_.Logger, lifecycleChanged_},
             std::move(founding.Record), config_.SessionTTL, std::move(founding.Files),
             config_.UpdateProbation),
      display_(*env_.FS, *env_.Clock),
      uploadStorage_(
          uploadStorageFor(config_, env_, state_.Files().StagingDirectory, uploadDigest_.get())),
      features_(ownRoutes()),
      httpServer_(std::make_unique<net::Server>(
          *env_.Clock, [this](net::ResponseWriter& w, net::Request& r) { ServeHTTP(w, r); },
          httpOptions(config_, env_.MaxConnections, env_.MaxWaitingConnections))) {}

FeatureRoutes Server::ownRoutes() {
  FeatureRoutes routes = deviceControlRoutes();
  routes.Upload = [route = UploadRoute{state_, uploadSlot_, uploadStorage_, *config_.Logger}](
                      net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors) {
    handleUpload(w, r, cors, route);
  };
  routes.SessionComplete = [route = CompletionRoute{state_, uploadSlot_, *env_.FS, *env_.Random,
                                                    *env_.Clock, config_.KeepReceiving,
                                                    config_.CompletionGrace, *config_.Logger,
                                                    completion_}](
                               net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors) {
    handleSessionComplete(w, r, cors, route);
  };
  addUpdateRoutes(routes);
  return routes;
}

Server::~Server() {
  // A server dropped without Close still must not leave threads behind, and
  // its connection threads must end before the state they use goes.
  if (httpServer_) httpServer_->Close();
  serving_.reset();
  httpServer_.reset();
}

Error Server::shutdownHTTP(const base::Context& ctx) {
  // A streaming upload would hold the drain for the whole budget, and its file
  // would only land in a staging directory that Close removes next: cut it
  // off. Nothing new begins once the session is closing.
  if (uploadSlot_.Holder() == SlotHolder::kUpload) {
    httpServer_->Close();
    return {};
  }
  Error err = httpServer_->Shutdown(ctx);
  if (err) httpServer_->Close();
  return err;
}

bool Server::updatesEnabled() const {
  return config_.UpdateRuntimeReady && config_.Updater != nullptr && features_.UpdatePolicyReady &&
         features_.UpdatePolicyReady();
}

void Server::serve(net::Listener listener) {
  Error err = httpServer_->Serve(std::move(listener));
  state_.EndDiscovery();
  errors_.CloseWith(err.Is(net::kServerClosed) ? Error() : err);
}

Result<std::unique_ptr<Server>> Start(Config config, Environment env) {
  // 1. Configuration.
  applyDefaults(config);
  if (Error err = validateConfig(config)) return Fail(err);
  if (Error err = completeEnvironment(env)) return Fail(err);
  platform::FileSystem& fs = *env.FS;

  // 2. Directories; these stay even when a later step fails.
  const std::pair<std::string, const char*> dirs[] = {
      {config.UploadDirectory, "create upload directory"},
      {config.LibraryDirectory, "create library directory"},
      {base::DirPath(config.SessionFile), "create session directory"},
      {base::DirPath(config.StatusFile), "create status directory"},
      {base::DirPath(config.PairingImageFile), "create pairing image directory"},
  };
  for (const auto& [dir, context] : dirs) {
    if (Error err = platform::MkdirAll(fs, dir, 0755)) return Fail(Error::Wrap(context, err));
  }

  // 3. Device identity.
  if (!config.Device.ID.empty()) {
    if (!pairing::ValidDeviceID(config.Device.ID)) {
      return Fail(Error::Text("device id must contain 16 to 128 URL-safe characters"));
    }
  } else {
    auto identity = pairing::loadOrCreateDeviceIdentity(
        fs, *env.Random, *env.Clock, config.DeviceIdentityFile, config.DeviceIDFile);
    if (!identity) return Fail(Error::Wrap("resolve device identity", identity.error()));
    config.Device.ID = identity->ID;
  }

  // 4. Listener; closed by its own destructor if a later step fails.
  auto listener = net::ListenTCP(config.ListenAddress);
  if (!listener) return Fail(Error::Wrap("listen on " + config.ListenAddress, listener.error()));

  // 5 and 6. The address to advertise.
  std::string host = config.AdvertiseHost;
  if (host.empty()) {
    auto found = platform::DetectLANIPv4(*env.Interfaces);
    if (!found) return Fail(Error::Wrap("detect LAN address", found.error()));
    if (found->empty()) return Fail(Error::Text("no usable LAN IPv4 address found"));
    host = found->front();
  }
  auto pairingIP = concreteIPv4(host);
  if (!pairingIP)
    return Fail(
        Error::Text("advertise host must be a concrete IPv4 address: " + base::Quote(host)));

  // 7. The bound port, which matters when port 0 was asked for.
  if (listener->IsUnix() || listener->Port() == 0) {
    return Fail(Error::Text("unexpected listener address " + listener->Address()));
  }
  const std::string port = std::to_string(listener->Port());

  // 8 to 11. Ticket, URLs, times and the session record.
  auto ticket = platform::randomToken(*env.Random, 12);
  if (!ticket) return Fail(Error::Wrap("generate ticket", ticket.error()));
  Session session;
  session.State = kStateReady;
  session.Version = 1;
  session.KeepReceiving = config.KeepReceiving;
  session.Device = config.Device;
  session.LocalURL = "http://" + net::JoinHostPort(host, listener->Port());
  session.LoopbackURL = "http://127.0.0.1:" + port;
  session.Ticket = *ticket;
  session.StartedAt = env.Clock->Now();
  session.ExpiresAt =
      session.StartedAt +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(config.SessionTTL);

  // What earlier runs left in the upload root is cleaned up or finished
  // before this run's session exists; from here the root is held shared.
  auto uploadRootLock = recoverUploadRoot(fs, config.UploadDirectory, *config.Logger);
  if (!uploadRootLock) return Fail(uploadRootLock.error());

  // 12. The session's private staging directory. The cleanup list is declared
  // after the server so that it runs while the server still exists.
  std::unique_ptr<Server> server;
  CleanupList cleanup;
  const std::string staging = base::JoinPath(config.UploadDirectory, *ticket);
  if (Error err = platform::MkdirAll(fs, staging, 0700))
    return Fail(Error::Wrap("create session staging directory", err));
  cleanup.Add([fsOwner = env.FS, staging] {
    (void)fsOwner->Rmdir(staging);
  });  // Only an empty directory goes.

  // 13 and 14. The public link and its QR code.
  auto publicURL = buildPublicURL(config.PublicURL, session.LocalURL, *ticket);
  if (!publicURL) return Fail(publicURL.error());
  session.PublicURL = *publicURL;
  auto png = EncodeQRCodePNG(*publicURL, kPairingImageSize);
  if (!png) return Fail(Error::Wrap("generate pairing QR code", png.error()));

  // 15 and 16. The server. OpenSSL sets itself up on first use: that belongs
  // to start-up, not to the first book.
  auto digest = FetchUploadDigest();
  if (!digest) return Fail(Error::Wrap("prepare upload hashing", digest.error()));

  // 17. A freshly updated copy runs in probation and counts as busy until activated.
  if (!config.UpdateProbation.empty()) {
    if (!std::regex_match(config.UpdateProbation, kProbationPattern) || !config.KeepReceiving) {
      return Fail(Error::Text("invalid update probation"));
    }
  }

  Server::Founding founding;
  for (const auto& origin : config.AllowedOrigins) {
    if (!origin.empty()) founding.AllowedOrigins.insert(origin);
  }
  founding.AllowedOrigins.insert(config.PublicOrigin);
  founding.AllowedOrigins.insert(session.LocalURL);
  founding.AllowedOrigins.insert(session.LoopbackURL);
  founding.AllowedOrigins.insert("http://localhost:" + port);
  founding.Record = session;
  founding.Files = SessionFiles{config.SessionFile, config.StatusFile, staging,
                                config.LibraryDirectory, config.PairingImageFile};
  founding.PairPNG = std::move(*png);
  founding.PairingIP = *pairingIP;
  founding.Digest = std::move(*digest);
  founding.UploadRootLock = std::move(*uploadRootLock);
  server.reset(new Server(config, std::move(env), std::move(founding)));
  Server* self = server.get();

  // 18. The control socket.
  if (config.KeepReceiving) {
    if (Error err = server->startPairingControl()) {
      return Fail(Error::Wrap("start device lifecycle control", err));
    }
    cleanup.Add([self] {
      std::unique_ptr<PairingControl> control;
      {
        std::lock_guard lock(self->controlMu_);
        control = std::move(self->pairingControl_);
      }
      if (!control) return;
      auto timeout = base::Context::WithTimeout(base::Context::Background(), kControlCloseBudget);
      (void)control->Close(
          timeout.ctx);  // Start-up already failed; its error is the one to report.
    });
  }

  // 19 to 21. The files, last the status file that shell scripts watch.
  platform::Random& random = *server->env_.Random;
  if (Error err = control::writeSessionFile(fs, random, config.SessionFile, session))
    return Fail(err);
  if (Error err = platform::writeFileAtomically(fs, random, config.PairingImageFile,
                                                server->pairPNG_, 0600)) {
    (void)fs.Unlink(config.SessionFile);  // Best effort; the start-up error is what matters.
    return Fail(Error::Wrap("write pairing image", err));
  }
  if (Error err = writeStatusFile(fs, random, config.StatusFile, session, staging,
                                  config.LibraryDirectory, config.PairingImageFile)) {
    (void)fs.Unlink(config.SessionFile);  // As above.
    (void)fs.Unlink(config.PairingImageFile);
    return Fail(err);
  }

  // 22. Serve.
  cleanup.Clear();
  server->serving_ = std::make_unique<base::Task>(
      [self, listener = std::make_shared<net::Listener>(std::move(*listener))]() mutable {
        self->serve(std::move(*listener));
      });
  return server;
}

}  // namespace inkrelay::receiver
