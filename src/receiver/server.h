#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "display/connection_layout.h"
#include "display/managed_display.h"
#include "net/ip.h"
#include "pairing/pairing_reporter.h"
#include "platform/filesystem.h"
#include "platform/network.h"
#include "receiver/config.h"
#include "receiver/http_front.h"
#include "receiver/session_state.h"
#include "receiver/state_files.h"
#include "receiver/update_endpoints.h"
#include "receiver/upload_storage.h"

namespace inkrelay::net {
class Listener;
}  // namespace inkrelay::net

namespace inkrelay::pairing {
class DevicePairing;
}  // namespace inkrelay::pairing

namespace inkrelay::platform {
class Clock;
class FileSystem;
class InterfaceLister;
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

// Everything outside the process that the server reaches. The clock, random
// source, file system and interface lister are required: the executable
// passes the real ones, tests their fakes.
struct Environment {
  std::shared_ptr<platform::Clock> Clock;
  std::shared_ptr<platform::Random> Random;
  // Every file access, free space (statfs) included.
  std::shared_ptr<platform::FileSystem> FS;
  // Where the LAN address to advertise is found when AdvertiseHost is empty.
  std::shared_ptr<platform::InterfaceLister> Interfaces;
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

// Every address (IPv4 ones as 4 bytes) of every interface that is up; the
// first listing error.
base::Result<std::vector<platform::IPBytes>> activePairingAddresses(
    platform::InterfaceLister& interfaces);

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

// The receiver server: one session (see SessionState) served over HTTP on the
// LAN listener, with the drawing scheduler and the control socket beside it.
// Built by Start and shut down by Close. All methods are thread-safe.
//
// Lock order: the upload slot, then the control socket's lock, then the
// session's lock, then the display's lock. No lock is held across network or
// display work; the session's files are written under its lock so that they
// always show one consistent state.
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
  display::ManagedDisplay& Display() { return display_; }
  // The session: its accounting, deadline and files.
  SessionState& State() { return state_; }

  // Operation accounting; see SessionState::BeginOperation. A caller whose
  // beginOperation succeeded calls endOperation exactly once when its work
  // ends, whatever the outcome.
  base::Error beginOperation() { return state_.BeginOperation(); }
  void endOperation() { state_.EndOperation(); }

  // A manual stop; see SessionState::RequestStop.
  base::Error requestStop() { return state_.RequestStop(); }
  // An idle stop; see SessionState::RequestIdleStop.
  bool RequestIdleStop(std::chrono::system_clock::time_point now) {
    return state_.RequestIdleStop(now);
  }
  Expiry ExpiryState() { return state_.ExpiryState(); }
  int64_t PublishedCount() { return state_.PublishedCount(); }
  // True while this run is a freshly installed copy on probation, not yet
  // activated.
  bool UpdateInProbation() { return state_.UpdateInProbation(); }
  // True once an accepted update closed the session and every operation has
  // ended: the updater may install.
  bool UpdateQuiescent() { return state_.UpdateQuiescent(); }
  // The accepted update's queue, created on the first call. Only an apply
  // that finds the queue is accepted: calling this tells the server that the
  // run loop listens.
  UpdateQueue& UpdateRequested();
  // A copy of the session record.
  Session SessionSnapshot() { return state_.Snapshot(); }

  // startPairingControl: starts the control socket (see device_control.h).
  // Success when one runs already or this build has none;
  // control::kControlUnavailable once the session can no longer be
  // discovered (a stop was admitted, a batch closed it, or the server began
  // closing); else the socket's start error.
  base::Error startPairingControl();

  // AttachPairingDisplay: lets the adding-code route ask pairing for fresh
  // invitations (pairing must outlive the server), then starts the control
  // socket and returns its start's result.
  base::Error AttachPairingDisplay(pairing::DevicePairing& pairing);
  // What the pairing reporter may advertise now: unavailable once discovery
  // ended, or while no interface that is up holds the advertised address.
  pairing::PairingSnapshot PairingSnapshot();
  pairing::PairingSnapshot pairingSnapshotWithAddresses(
      const std::function<base::Result<std::vector<platform::IPBytes>>()>& addresses);
  // handleConnectionDisplay: "/api/device/adding-code" on the control socket.
  void handleConnectionDisplay(net::ResponseWriter& w, net::Request& r,
                               control::ConnectionMarker marker);

  // Shuts the server down once: drawing scheduler, control socket, HTTP server (graceful
  // until ctx ends, then forced; at once while an upload streams, whose file
  // would be removed with staging anyway), then removes the staging directory and, when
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
  bool ticketValid(std::string_view ticket) { return state_.TicketValid(ticket); }

 private:
  // What Start settled before the server exists.
  struct Founding {
    Session Record;
    SessionFiles Files;
    std::set<std::string> AllowedOrigins;
    std::string PairPNG;
    std::optional<net::IP> PairingIP;
    std::shared_ptr<const UploadDigest> Digest;
    platform::UniqueFd UploadRootLock;
  };
  friend base::Result<std::unique_ptr<Server>> Start(Config config, Environment env);
  friend base::Result<std::unique_ptr<PairingControl>> StartDeviceControl(Server& server);
  Server(Config config, Environment env, Founding founding);

  // What the control routes use of the server; valid while the server lives.
  control::DeviceControlServer deviceControlView();
  // The LAN's routes to the device-control handlers (see device_control.cpp).
  FeatureRoutes deviceControlRoutes();
  // The routes this server answers itself: upload, completion and the
  // device-control paths.
  FeatureRoutes ownRoutes();

  void removeOwnedState(const base::Context& ctx);
  // Removes the staging directory unless a completion may still be
  // publishing from it (or an upload storing into it) when ctx ends, or it holds a publication plan
  // for the next start.
  void removeStagingDirectory(const base::Context& ctx);
  void serve(net::Listener listener);
  base::Error shutdownHTTP(const base::Context& ctx);
  bool updatesEnabled() const;

  // The update routes; see update_endpoints.h.
  bool acceptApply(const selfupdate::Summary& summary);
  void addUpdateRoutes(FeatureRoutes& routes);
  // "/api/device/update-health" and "/api/device/update-activate" on the
  // control socket.
  void handleUpdateControl(net::ResponseWriter& w, net::Request& r,
                           control::ConnectionMarker marker);

  Reply statusReply(const RequestView& r, const CorsHeaders& cors);
  Reply pairingReply(const RequestView& r, bool image);
  bool isPairingRequest(std::string_view remoteAddr);

  const Config config_;
  const Environment env_;

  // Fixed at construction; read without locking.
  const std::set<std::string> allowedOrigins_;
  const std::string pairPNG_;
  const std::optional<net::IP> pairingIP_;
  const std::shared_ptr<const UploadDigest> uploadDigest_;
  // The shared lock on the upload root that tells a receiver starting beside
  // this one to leave its staging directory alone; see upload_recovery.h.
  // Released once the staging directory is gone, else with the server.
  platform::UniqueFd uploadRootLock_;

  base::Signal completion_;
  base::Signal stopRequested_;
  base::Signal lifecycleChanged_;
  ErrorQueue errors_;

  SessionState state_;
  // The one token shared by uploads and completions.
  UploadSlot uploadSlot_;
  display::ManagedDisplay display_;
  const UploadStorage uploadStorage_;
  const FeatureRoutes features_;
  std::unique_ptr<net::Server> httpServer_;
  std::unique_ptr<base::Task> serving_;

  std::mutex controlMu_;
  std::unique_ptr<PairingControl> pairingControl_;  // Guarded by controlMu_.
  // Produces the adding code's record; unset until pairing is attached.
  std::function<base::Result<display::ConnectionDisplay>(const base::Context&)>
      pairingDisplay_;  // Guarded by controlMu_.

  std::mutex closeMu_;
  bool closed_ = false;  // Guarded by closeMu_.

  std::mutex updateMu_;
  std::unique_ptr<UpdateQueue> updateRequested_;  // Guarded by updateMu_ (its creation).
};

// Starts a receiver: applies defaults and validates the configuration, creates
// the directories, settles the device id, listens, advertises a LAN address,
// mints the ticket, writes the session file, pairing image and status file,
// and starts serving. On error only the directories it created remain.
base::Result<std::unique_ptr<Server>> Start(Config config, Environment env);

}  // namespace inkrelay::receiver
