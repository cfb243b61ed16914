#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/result.h"
#include "platform/clock.h"

namespace inkrelay::net {
struct Request;
class ResponseWriter;
class Server;
}  // namespace inkrelay::net

namespace inkrelay::base {
class Task;
}  // namespace inkrelay::base

namespace inkrelay::platform {
class FileSystem;
}  // namespace inkrelay::platform

namespace inkrelay::control {

// The local control channel: HTTP on a Unix-domain socket that only the
// receiver's user can reach, through which the short commands of later
// invocations talk to the running receiver. The socket's directory is named
// from the session ticket, and callers prove themselves with that ticket.

// Start failures; the texts are what the receiver's start-up reports.
inline constexpr base::Sentinel kControlUnavailable{"control unavailable"};
inline constexpr base::Sentinel kControlDirectoryUnavailable{"control directory unavailable"};
inline constexpr base::Sentinel kControlSocketUnavailable{"control socket unavailable"};
inline constexpr base::Sentinel kControlPermissionsUnavailable{"control permissions unavailable"};

// The host name every control request is addressed to; it is never resolved.
inline constexpr char kControlHost[] = "zrq-control";

// The control directory, "/tmp/zrq-ctl-" and 24 lower-case hexadecimal digits
// (the first 12 bytes of the ticket's SHA-256), and the socket "s" inside it.
// Always under /tmp, whatever TMPDIR says, so that every invocation finds it.
struct PairingControlPaths {
  std::string Dir;
  std::string Socket;
};
PairingControlPaths pairingControlPath(std::string_view ticket);

// Which server's control socket accepted a connection; nullptr for requests
// that came any other way (the LAN listener).
using ConnectionMarker = const void*;

// A control route's handler; marker is the accepting socket's.
using ControlHandler =
    std::function<void(net::ResponseWriter& w, net::Request& r, ConnectionMarker marker)>;

// What the control routes use of the receiver server. Copied into the socket
// at start; whatever it refers to must outlive the socket.
struct DeviceControlServer {
  // The server itself; the socket marks its connections with it.
  ConnectionMarker Self = nullptr;
  // The session's ticket: the socket's name and the bearer token.
  std::string Ticket;
  platform::FileSystem* FS = nullptr;
  // The clock of the socket's connections.
  platform::Clock* Clock = nullptr;
  // The server's logger.
  base::Logger Logger{"", true, [](std::string_view) {}};
  // requestStop: admits a manual stop (the session is then closing), or
  // returns the API error that refuses it.
  std::function<base::Error()> RequestStop;
  // Raises the run loop's stop request; must not block.
  std::function<void()> RaiseStopRequested;
  // Routes answered by other features, which check the caller themselves
  // (see deviceControlAuthorized); an unset one is answered like an unknown
  // path.
  ControlHandler DrawQR;          // "/api/device/draw-qr"
  ControlHandler UpdateHealth;    // "/api/device/update-health"
  ControlHandler UpdateActivate;  // "/api/device/update-activate"
  ControlHandler AddingCode;      // "/api/device/adding-code"
};

// True only for a POST that came through the control socket of `self`,
// addressed to kControlHost, with no (or an empty) "Origin" and
// "Sec-Fetch-Site", and with "Authorization" "Bearer <ticket>".
bool deviceControlAuthorized(const net::Request& r, ConnectionMarker marker, ConnectionMarker self,
                             std::string_view ticket);
// The same checks without the token, for the adding code, which checks the
// ticket against the session's expiry itself.
bool deviceControlLocalRequest(const net::Request& r, ConnectionMarker marker,
                               ConnectionMarker self);

// A control route's JSON reply: the status, no-store, JSON and nosniff
// headers, and the compact body with a newline.
void sendControlJSON(net::ResponseWriter& w, int status, const base::OrderedJson& body);
// The refusal of every unauthorized control request: 403 {"error":"device_local_only"}.
void sendDeviceLocalOnly(net::ResponseWriter& w);

// handleDeviceStop: 403 "device_local_only" unless authorized; else the
// refusal of RequestStop as an API error (409 "receiver_busy" while anything
// runs or is staged); else logs "lifecycle stage=stop_admission
// outcome=closed", answers 200 {"stopping":true} and raises the stop request.
void handleDeviceStop(net::ResponseWriter& w, net::Request& r, ConnectionMarker marker,
                      const DeviceControlServer& server);
// The route table: the two update paths, draw-qr, stop and adding-code by
// exact path whatever the method; any other path gets 404 "404 page not found".
void routeDeviceControl(net::ResponseWriter& w, net::Request& r, ConnectionMarker marker,
                        const DeviceControlServer& server);

// A running control socket. Connections are served on threads of their own;
// every request's context also ends when the socket closes.
class PairingControlSocket {
 public:
  // Creates the directory (0700; an existing one fails and is left alone),
  // listens on the socket (0600), and starts serving the route table; logs
  // "connection_display: control_socket_ready". Failures are the start
  // sentinels above and leave nothing behind. The receiver calls this under
  // its control lock, after checking that no socket runs and that discovery is
  // still available (else kControlUnavailable).
  static base::Result<std::unique_ptr<PairingControlSocket>> Start(DeviceControlServer server);

  // Closes by force and waits for the serving task if close did not finish.
  ~PairingControlSocket();
  PairingControlSocket(const PairingControlSocket&) = delete;
  PairingControlSocket& operator=(const PairingControlSocket&) = delete;

  // Ends every request's context, shuts the server down gracefully within ctx
  // (by force when that fails), waits for serving to end or ctx to end (then
  // returns ctx's error) and removes the directory. Returns the shutdown's
  // error, else the removal's.
  base::Error close(const base::Context& ctx);

  const PairingControlPaths& Paths() const { return paths_; }

 private:
  explicit PairingControlSocket(DeviceControlServer server);

  const DeviceControlServer server_;
  PairingControlPaths paths_;
  // Cancels the base context of every connection.
  base::Context base_ = base::Context::Background();
  std::function<void()> cancel_;
  std::unique_ptr<net::Server> http_;
  std::unique_ptr<base::Task> serving_;  // raises done when serving has ended
};

}  // namespace inkrelay::control
