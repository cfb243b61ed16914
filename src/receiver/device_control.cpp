// The server's side of the local control channel: what the control routes
// may use of it, the socket's start, and the device-control routes on the LAN.

#include "receiver/device_control.h"

#include "control/pairing_control_socket.h"
#include "display/draw_request.h"
#include "net/handler.h"

namespace inkrelay::receiver {

using base::Error;

namespace {

class ControlSocketHandle final : public PairingControl {
 public:
  explicit ControlSocketHandle(std::unique_ptr<control::PairingControlSocket> socket)
      : socket_(std::move(socket)) {}
  Error Close(const base::Context& ctx) override { return socket_->close(ctx); }

 private:
  std::unique_ptr<control::PairingControlSocket> socket_;
};

// The drawing request of the connection-display command, on the control
// socket; the LAN's requests are never authorized.
void serveDrawQRCode(net::ResponseWriter& w, net::Request& r, bool authorized,
                     const display::DrawQRServer& draw) {
  display::DrawQRRequest request;
  request.Authorized = authorized;
  for (const char* key : {"image", "layout"}) {
    for (const std::string& value : r.Query.All(key)) request.Query.emplace_back(key, value);
  }
  display::ControlReply reply = display::handleDrawQRCode(request, draw);
  control::sendControlJSON(w, reply.Status, reply.Body);
}

}  // namespace

control::DeviceControlServer Server::deviceControlView() {
  control::DeviceControlServer view;
  view.Self = this;
  view.Ticket = state_.Ticket();
  view.FS = env_.FS.get();
  view.Clock = env_.Clock.get();
  view.Logger = *config_.Logger;
  view.RequestStop = [this] { return requestStop(); };
  view.RaiseStopRequested = [this] { stopRequested_.Raise(); };
  view.UpdateHealth = [this](net::ResponseWriter& w, net::Request& r,
                             control::ConnectionMarker marker) { handleUpdateControl(w, r, marker); };
  view.UpdateActivate = view.UpdateHealth;
  auto draw = std::make_shared<const display::DrawQRServer>(display::DrawQRServer{
      config_.DrawQRCode, config_.SessionFile, *env_.FS, display_, *config_.Logger, state_});
  view.DrawQR = [draw, self = view.Self, ticket = view.Ticket](
                    net::ResponseWriter& w, net::Request& r, control::ConnectionMarker marker) {
    serveDrawQRCode(w, r, control::deviceControlAuthorized(r, marker, self, ticket), *draw);
  };
  view.AddingCode = [this](net::ResponseWriter& w, net::Request& r,
                           control::ConnectionMarker marker) {
    handleConnectionDisplay(w, r, marker);
  };
  return view;
}

FeatureRoutes Server::deviceControlRoutes() {
  // Requests on the LAN never carry a control socket's marker, so these
  // handlers refuse every one of them with "device_local_only".
  FeatureRoutes routes;
  auto view = std::make_shared<const control::DeviceControlServer>(deviceControlView());
  routes.DrawQRCode = [view](net::ResponseWriter& w, net::Request& r, const CorsHeaders&) {
    view->DrawQR(w, r, nullptr);
  };
  routes.DeviceStop = [view](net::ResponseWriter& w, net::Request& r, const CorsHeaders&) {
    control::handleDeviceStop(w, r, nullptr, *view);
  };
  routes.ConnectionDisplay = [](net::ResponseWriter& w, net::Request&, const CorsHeaders&) {
    control::sendDeviceLocalOnly(w);
  };
  return routes;
}

Error Server::startPairingControl() {
  std::lock_guard lock(controlMu_);
  if (pairingControl_) return {};
  if (!state_.Discoverable()) return control::kControlUnavailable;
  if (!env_.StartPairingControl) return {};  // This build has no control socket.
  auto started = env_.StartPairingControl(*this);
  if (!started) return started.error();
  pairingControl_ = std::move(*started);
  return {};
}

base::Result<std::unique_ptr<PairingControl>> StartDeviceControl(Server& server) {
  auto socket = control::PairingControlSocket::Start(server.deviceControlView());
  if (!socket) return base::Fail(socket.error());
  return std::make_unique<ControlSocketHandle>(std::move(*socket));
}

}  // namespace inkrelay::receiver
