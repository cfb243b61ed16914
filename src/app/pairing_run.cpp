#include "app/pairing_run.h"

#include "base/task.h"
#include "pairing/device_pairing.h"
#include "receiver/server.h"

namespace inkrelay::app {

PairingRun::PairingRun(const Options& o, const base::Logger& log, receiver::Server& server)
    : log_(log), context_(base::Context::WithCancel(base::Context::Background())) {
  if (o.pairingEndpoint.empty()) return;
  receiver::Session session = server.SessionSnapshot();
  pairing::DevicePairingConfig config;
  config.Endpoint = o.pairingEndpoint;
  config.IdentityFile = o.deviceIdentityFile;
  config.SequenceFile = o.pairingSequenceFile;
  config.Name = session.Device.Name;
  config.Model = session.Device.Model;
  config.AllowLoopbackHTTP = false;
  config.Snapshot = [&server] { return server.PairingSnapshot(); };
  config.Status = [&log](std::string_view word) { log.Printf("pairing: {}", word); };
  auto opened = pairing::OpenDevicePairing(std::move(config));
  if (!opened) {
    log_.Print("pairing unavailable; check local configuration or recovery state");
    return;
  }
  pairing_ = std::move(*opened);
  if (server.AttachPairingDisplay(*pairing_)) log_.Print("connection_display: control_start_failed");
  task_ = std::make_unique<base::Task>([this] {
    if (pairing_->Run(context_.ctx)) log_.Print("pairing stopped without confirmation");
  });
}

PairingRun::~PairingRun() {
  context_.cancel();
  task_.reset();
}

void PairingRun::Cancel() { context_.cancel(); }

bool PairingRun::WaitConfirmed(const base::Context& ctx) {
  if (!task_ || task_->done.Pending() || task_->done.Take(ctx)) {
    // Keep the raise visible to a later call.
    if (task_) task_->done.Raise();
    return true;
  }
  log_.Print("pairing shutdown unconfirmed; offline TTL remains the fallback");
  return false;
}

}  // namespace inkrelay::app
