#include "control/pairing_control_socket.h"

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>

#include "base/json.h"
#include "base/task.h"
#include "base/text.h"
#include "net/handler.h"
#include "net/listener.h"
#include "net/server.h"
#include "platform/filesystem.h"

namespace inkrelay::control {

using base::Context;
using base::Error;
using base::Fail;
using base::OrderedJson;

namespace {

constexpr char kControlRoot[] = "/tmp/zrq-ctl-";
// The directory name carries this many bytes of the ticket's digest.
constexpr size_t kDigestBytes = 12;

// The socket serves a handful of tiny requests from local commands; anything
// slow or large is not one of them.
net::ServerOptions controlServerOptions(const base::Logger& logger) {
  net::ServerOptions options;
  options.ReadTimeout = std::chrono::seconds(5);
  options.ReadHeaderTimeout = std::chrono::seconds(2);
  options.WriteTimeout = std::chrono::seconds(5);
  options.IdleTimeout = std::chrono::seconds(1);
  options.MaxHeaderBytes = 4096;
  options.ErrorLog = [logger](std::string_view line) { logger.Print(line); };
  return options;
}

// An API error as the LAN front sends it; an error without an HTTP answer
// never shows its text.
void sendAPIError(net::ResponseWriter& w, const Error& err) {
  if (const base::ApiError* api = err.AsApi()) {
    sendControlJSON(w, api->Status, OrderedJson{{"error", api->Code}, {"message", api->Message}});
    return;
  }
  sendControlJSON(w, 500,
           OrderedJson{{"error", "internal_error"}, {"message", "Kobo 接收端发生内部错误"}});
}

Error mkdirRetryingInterrupts(platform::FileSystem& fs, const std::string& path, mode_t mode) {
  Error err;
  do {
    err = fs.Mkdir(path, mode);
  } while (err && base::ErrnoOf(err) == EINTR);
  return err;
}

}  // namespace

PairingControlPaths pairingControlPath(std::string_view ticket) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(ticket.data(), ticket.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string dir = kControlRoot;
  for (size_t i = 0; i < kDigestBytes; ++i) {
    dir += kHex[digest[i] >> 4];
    dir += kHex[digest[i] & 0x0f];
  }
  return {dir, dir + "/s"};
}

bool deviceControlLocalRequest(const net::Request& r, ConnectionMarker marker,
                               ConnectionMarker self) {
  // A browser always sends Origin or Sec-Fetch-Site on a cross-site POST; the
  // local commands send neither.
  return marker != nullptr && marker == self && r.Method == "POST" && r.Host == kControlHost &&
         r.Header.Get("Origin").empty() && r.Header.Get("Sec-Fetch-Site").empty();
}

bool deviceControlAuthorized(const net::Request& r, ConnectionMarker marker, ConnectionMarker self,
                             std::string_view ticket) {
  if (ticket.empty() || !deviceControlLocalRequest(r, marker, self)) return false;
  std::string expected = "Bearer ";
  expected += ticket;
  return base::ConstantTimeEqual(r.Header.Get("Authorization"), expected);
}

void sendControlJSON(net::ResponseWriter& w, int status, const OrderedJson& body) {
  net::Headers& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(base::CompactJSON(body) + "\n");  // The caller may be gone; nothing to do then.
}

void sendDeviceLocalOnly(net::ResponseWriter& w) {
  sendControlJSON(w, 403, OrderedJson{{"error", "device_local_only"}});
}

void handleDeviceStop(net::ResponseWriter& w, net::Request& r, ConnectionMarker marker,
                      const DeviceControlServer& server) {
  if (!deviceControlAuthorized(r, marker, server.Self, server.Ticket)) {
    sendDeviceLocalOnly(w);
    return;
  }
  if (Error refused = server.RequestStop()) {
    sendAPIError(w, refused);
    return;
  }
  server.Logger.Print("lifecycle stage=stop_admission outcome=closed");
  sendControlJSON(w, 200, OrderedJson{{"stopping", true}});
  server.RaiseStopRequested();
}

void routeDeviceControl(net::ResponseWriter& w, net::Request& r, ConnectionMarker marker,
                        const DeviceControlServer& server) {
  const ControlHandler* feature = nullptr;
  if (r.Path == "/api/device/update-health") {
    feature = &server.UpdateHealth;
  } else if (r.Path == "/api/device/update-activate") {
    feature = &server.UpdateActivate;
  } else if (r.Path == "/api/device/adding-code") {
    feature = &server.AddingCode;
  } else if (r.Path == "/api/device/draw-qr") {
    feature = &server.DrawQR;
  } else if (r.Path == "/api/device/stop") {
    handleDeviceStop(w, r, marker, server);
    return;
  }
  if (feature == nullptr || !*feature) {
    net::WriteError(w, 404, "404 page not found");
    return;
  }
  (*feature)(w, r, marker);
}

PairingControlSocket::PairingControlSocket(DeviceControlServer server)
    : server_(std::move(server)), paths_(pairingControlPath(server_.Ticket)) {}

base::Result<std::unique_ptr<PairingControlSocket>> PairingControlSocket::Start(
    DeviceControlServer server) {
  platform::FileSystem& fs = *server.FS;
  std::unique_ptr<PairingControlSocket> socket(new PairingControlSocket(std::move(server)));
  const PairingControlPaths& paths = socket->paths_;

  // An existing directory may be another receiver's, or a trap laid for this
  // one: never reuse it, and never remove it.
  if (mkdirRetryingInterrupts(fs, paths.Dir, 0700)) return Fail(kControlDirectoryUnavailable);
  auto listener = net::ListenUnix(paths.Socket, fs);
  if (!listener) {
    (void)fs.Rmdir(paths.Dir);  // Ours and empty; the start failure is what counts.
    return Fail(kControlSocketUnavailable);
  }
  // Closing the listener unlinks the socket file, which leaves the directory
  // empty for close to remove.
  if (fs.Chmod(paths.Socket, 0600)) {
    listener->Close();
    (void)fs.Rmdir(paths.Dir);  // As above.
    return Fail(kControlPermissionsUnavailable);
  }

  auto [root, cancel] = Context::WithCancel(Context::Background());
  socket->base_ = root;
  socket->cancel_ = cancel;
  PairingControlSocket* self = socket.get();
  socket->http_ = std::make_unique<net::Server>(
      *self->server_.Clock,
      [self](net::ResponseWriter& w, net::Request& r) {
        // Every request also ends when the socket closes, so that a handler
        // waiting for something lets the close go on.
        auto request = Context::WithCancel(r.Context);
        uint64_t id = self->base_.OnCancel(request.cancel);
        r.Context = request.ctx;
        routeDeviceControl(w, r, self->server_.Self, self->server_);
        self->base_.RemoveCallback(id);
        request.cancel();
      },
      controlServerOptions(socket->server_.Logger));
  socket->serving_ = std::make_unique<base::Task>(
      [self, served = std::make_shared<net::Listener>(std::move(*listener))] {
        Error err = self->http_->Serve(std::move(*served));
        if (!err.Is(net::kServerClosed)) {
          self->server_.Logger.Print("connection_display: control_serve_failed");
        }
      });
  socket->server_.Logger.Print("connection_display: control_socket_ready");
  return socket;
}

PairingControlSocket::~PairingControlSocket() {
  if (!serving_) return;
  cancel_();
  http_->Close();
  serving_.reset();
  (void)server_.FS->Rmdir(paths_.Dir);  // Already gone after a completed close.
}

Error PairingControlSocket::close(const Context& ctx) {
  cancel_();
  Error shutdown = http_->Shutdown(ctx);
  if (shutdown) http_->Close();
  if (!serving_->done.Take(ctx)) return ctx.Err();
  serving_->done.Raise();  // Keep it raised for a later close.
  Error removed = server_.FS->Rmdir(paths_.Dir);
  if (removed.Is(base::kNotExist)) removed = Error();
  return shutdown ? shutdown : removed;
}

}  // namespace inkrelay::control
