#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/task.h"
#include "control/pairing_control_socket.h"
#include "display/managed_display.h"
#include "net/ip.h"
#include "platform/filesystem.h"
#include "receiver/config.h"
#include "receiver/http_front.h"
#include "receiver/state_files.h"
#include "receiver/update_endpoints.h"

namespace inkrelay::net {
class Listener;
}  // namespace inkrelay::net

namespace inkrelay::platform {
class Clock;
class FileSystem;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::receiver {

class Server;
class UploadDigest;

// The control socket, which lives beside the server and is closed by Close
// before the HTTP server.
class PairingControl {
 public:
  virtual ~PairingControl() = default;
  // Stops the task, waiting at most until ctx ends.
  virtual base::Error Close(const base::Context& ctx) = 0;
};

// Everything outside the process that the server reaches. Start gives every
// unset seam its real implementation; tests set the ones they replace.
struct Environment {
  std::shared_ptr<platform::Clock> Clock;
  std::shared_ptr<platform::Random> Random;
  std::shared_ptr<platform::FileSystem> FS;
  // The LAN IPv4 addresses to advertise when AdvertiseHost is empty.
  std::function<base::Result<std::vector<std::string>>()> DetectLANIPv4;
  // Free bytes for an unprivileged writer on the file system holding a path.
  std::function<base::Result<uint64_t>(const std::string& path)> DiskFreeBytes;
  // Requests served at once on the LAN listener.
  int MaxConnections = 64;
  // Connections held while they wait for a whole request header; past it the
  // busiest peer's oldest gives way.
  int MaxWaitingConnections = 512;

  // Hooks of the features that live beside the server; unset means the
  // feature is not part of this build.
  //
  // Starts the control socket of a receiver that keeps receiving; unset means
  // the real socket (StartDeviceControl).
  std::function<base::Result<std::unique_ptr<PairingControl>>(Server& server)> StartPairingControl;
};

// The serving task's outcome: at most one error, then closed. The run loop
// treats any delivery, an error or the close, as the end of the run.
class ErrorQueue {
 public:
  // Records err (success for a normal end) and closes the queue; only the
  // first call counts.
  void CloseWith(base::Error err);
  bool Closed() const;
  // The error delivered before the close, or success.
  base::Error Err() const;
  // Raised once, when the queue closes.
  base::Signal& Ended() { return ended_; }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;  // Guarded by mu_.
  base::Error err_;      // Guarded by mu_.
  base::Signal ended_;
};

// What ExpiryState reports: the idle deadline and whether operations run.
struct Expiry {
  std::chrono::system_clock::time_point ExpiresAt;
  bool Active = false;
};

// The receiver server: one session with one ticket, one staging directory and
// one idle deadline, served over HTTP on the LAN listener. Built by Start and
// shut down by Close. All methods are thread-safe.
//
// Lock order: uploadSlot, then operation accounting and stateMu_ (the same
// lock), then the display's lock. stateMu_ is never held across network or
// display work; the state files are written under it so that they always show
// one consistent state.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Signals for the run loop.
  base::Signal& CompletionRequested() { return completion_; }
  base::Signal& StopRequested() { return stopRequested_; }
  base::Signal& LifecycleChanged() { return lifecycleChanged_; }
  ErrorQueue& Errors() { return errors_; }
  // The QR drawing scheduler; the run loop closes it once more after Close to
  // wait for a drawing in progress.
  display::ManagedDisplay& Display() { return *display_; }

  // Operation accounting. A caller whose beginOperation succeeded calls
  // endOperation exactly once when its work ends, whatever the outcome.
  // Refusals: 409 "receiver_busy" while an update holds the server, 409
  // "receiver_closing" once the session is closing or past its idle deadline.
  base::Error beginOperation();
  void endOperation();

  // A manual stop: accepted only when no operation runs and no file is staged
  // (else 409 "receiver_busy"); the session is then closing.
  base::Error requestStop();
  // Closes the session for idleness when no operation runs and now is at or
  // past the idle deadline; true when it did.
  bool RequestIdleStop(std::chrono::system_clock::time_point now);
  Expiry ExpiryState();
  int64_t PublishedCount();
  // True while this run is a freshly installed copy on probation, not yet
  // activated.
  bool UpdateInProbation();
  // True once an accepted update closed the session and every operation has
  // ended: the updater may install.
  bool UpdateQuiescent();
  // The accepted update's queue, created on the first call. Only an apply
  // that finds the queue is accepted: calling this tells the server that the
  // run loop listens.
  UpdateQueue& UpdateRequested();
  // A copy of the session record.
  Session SessionSnapshot();

  // startPairingControl: starts the control socket (see device_control.h),
  // under the state lock. Success when one runs already or this build has
  // none; control::kControlUnavailable once a stop was admitted or the server
  // began closing; else the socket's start error.
  base::Error startPairingControl();

  // Shuts the server down once: drawing scheduler, control socket, HTTP server (graceful
  // until ctx ends, then forced), then removes the staging directory and, when
  // they still belong to this session, the session file, status file and
  // pairing image. Returns the first failure among the closes; a later call
  // returns success at once.
  base::Error Close(const base::Context& ctx);

  // The configuration after defaults, with the resolved device id.
  const Config& config() const { return config_; }
  // The HTTP front; see http_front.h.
  void ServeHTTP(net::ResponseWriter& w, net::Request& r);
  // The answer to one request; feature routes come back as a FeatureCall.
  Answer Route(const RequestView& r);
  bool ticketValid(std::string_view ticket);

 private:
  friend base::Result<std::unique_ptr<Server>> Start(Config config, Environment env);
  friend class ServerTestPeer;
  friend base::Result<std::unique_ptr<PairingControl>> StartDeviceControl(Server& server);
  Server(Config config, Environment env);

  // What the control routes use of the server; valid while the server lives.
  control::DeviceControlServer deviceControlView();
  // The LAN's routes to the device-control handlers.
  void installDeviceControlRoutes();

  void extendIdleDeadlineLocked(std::chrono::system_clock::time_point now);
  void writeStateLocked();
  void removeOwnedState(const base::Context& ctx);
  // Removes the staging directory unless a completion may still be
  // publishing from it, or it holds a publication plan for the next start.
  void removeStagingDirectory(const base::Context& ctx);
  void serve(net::Listener listener);
  base::Error shutdownHTTP(const base::Context& ctx);
  bool updatesEnabled() const;

  // POST /api/upload and POST /api/session/complete; see upload_storage.h and
  // publication.h.
  void handleUpload(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors);
  void handleSessionComplete(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors);
  // Creates this session's staging directory again after a publication removed it.
  base::Error ensureStagingDirectory();
  // The session's side of an update; see update_endpoints.h. beginUpdate
  // refuses with 409 "receiver_busy" unless the session is idle and open.
  base::Error beginUpdate();
  void endUpdate();
  bool acceptApply(const selfupdate::Summary& summary);
  void installUpdateRoutes();
  // "/api/device/update-health" and "/api/device/update-activate" on the
  // control socket.
  void handleUpdateControl(net::ResponseWriter& w, net::Request& r,
                           control::ConnectionMarker marker);
  // Give the upload token back, and end an operation, when a handler returns.
  struct SlotRelease {
    std::atomic<bool>& slot;
    ~SlotRelease() { slot.store(false); }
  };
  struct OperationEnd {
    Server& server;
    ~OperationEnd() { server.endOperation(); }
  };

  Reply statusReply(const RequestView& r, const CorsHeaders& cors);
  Reply pairingReply(const RequestView& r, bool image);
  bool isPairingRequest(std::string_view remoteAddr);

  const Config config_;
  Environment env_;

  // Fixed after Start; read without locking.
  std::set<std::string> allowedOrigins_;
  std::string pairPNG_;
  std::optional<net::IP> pairingIP_;
  std::string stagingDirectory_;
  std::string ticket_;
  std::shared_ptr<const UploadDigest> uploadDigest_;
  FeatureRoutes features_;
  std::unique_ptr<display::ManagedDisplay> display_;
  std::unique_ptr<net::Server> httpServer_;
  std::unique_ptr<base::Task> serving_;

  base::Signal completion_;
  base::Signal stopRequested_;
  base::Signal lifecycleChanged_;
  ErrorQueue errors_;

  // The one token shared by uploads and completions: taken without waiting
  // (true means held) and given back when the request's handler ends.
  std::atomic<bool> uploadSlot_{false};
  // The shared lock on the upload root that tells a receiver starting beside
  // this one to leave its staging directory alone; see upload_recovery.h.
  // Released once the staging directory is gone, else with the server.
  platform::UniqueFd uploadRootLock_;

  std::mutex closeMu_;
  bool closed_ = false;  // Guarded by closeMu_.

  std::mutex stateMu_;
  bool updateBusy_ = false;                         // Guarded by stateMu_.
  std::string updateProbation_;                     // Guarded by stateMu_.
  std::unique_ptr<UpdateQueue> updateRequested_;    // Guarded by stateMu_ (its creation).
  bool discoveryUnavailable_ = false;               // Guarded by stateMu_.
  std::unique_ptr<PairingControl> pairingControl_;  // Guarded by stateMu_.
  std::set<std::string> uploaded_;                  // Guarded by stateMu_.
  bool completed_ = false;                          // Guarded by stateMu_.
  bool closing_ = false;                            // Guarded by stateMu_.
  std::string batchID_;                             // Guarded by stateMu_.
  std::map<std::string, int64_t> batchReceipts_;    // Guarded by stateMu_.
  int64_t publishedCount_ = 0;                      // Guarded by stateMu_.
  int64_t activeOperations_ = 0;                    // Guarded by stateMu_.
  Session session_;                                 // Guarded by stateMu_.
  // The file count of the open batch when its files are all in the library
  // but the barrier failed; its completion then only retries the barrier.
  std::optional<int64_t> movedNotDurable_;  // Guarded by stateMu_.
};

// Starts a receiver: applies defaults and validates the configuration, creates
// the directories, settles the device id, listens, advertises a LAN address,
// mints the ticket, writes the session file, pairing image and status file,
// and starts serving. On error only the directories it created remain.
base::Result<std::unique_ptr<Server>> Start(Config config, Environment env = {});

}  // namespace inkrelay::receiver
