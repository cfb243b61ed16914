/*
 * Runs device pairing beside a started receiver. The constructor builds a pairing config from the
 * options, the server's session and the seams, opens the coordinator, attaches it to the server's
 * display and starts its Run on a task. Cancel and the destructor end that task through one shared
 * cancel context, and WaitDone reports when the task is done.
 */
#include "app/pairing_run.h"

#include "base/task.h"
#include "pairing/device_pairing.h"
#include "pairing/pairing_transport.h"
#include "receiver/server.h"

namespace inkrelay::app {

namespace {

// Seams are owned by main; pairing holds them without owning.
template <class T>
std::shared_ptr<T> borrowed(T& seam) {
  // The aliasing constructor with an empty owner gives a pointer that shares no ownership, so
  // nothing deletes the seam.
  return std::shared_ptr<T>(std::shared_ptr<T>(), &seam);
}

}  // namespace

PairingRun::PairingRun(const Options& o, const Seams& seams, const base::Logger& log,
                       receiver::Server& server)
    : log_(log), context_(base::Context::WithCancel(base::Context::Background())) {
  // Without an endpoint, pairing_ and task_ stay null, so WaitDone returns true at once.
  if (o.pairingEndpoint.empty()) return;
  receiver::Session session = server.SessionSnapshot();
  pairing::DevicePairingConfig config;
  config.Endpoint = o.pairingEndpoint;
  config.IdentityFile = o.deviceIdentityFile;
  config.SequenceFile = o.pairingSequenceFile;
  config.Name = session.Device.Name;
  config.Model = session.Device.Model;
  config.AllowLoopbackHTTP = false;
  // These lambdas hold server and log by reference, which is why the run must end before either of
  // them does.
  config.Snapshot = [&server] { return server.PairingSnapshot(); };
  config.Status = [&log](std::string_view word) { log.Printf("pairing: {}", word); };
  config.Transport = [&transports = seams.Pairing,
                      &clock = seams.Clock](std::string_view endpoint) {
    return transports.newPairingTransport(endpoint, clock);
  };
  config.Clock = borrowed(seams.Clock);
  config.Random = borrowed(seams.Random);
  config.FS = borrowed(seams.FS);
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
  // Cancel before dropping the task, so the pairing's Run sees its context end.
  context_.cancel();
  task_.reset();
}

void PairingRun::Cancel() { context_.cancel(); }

bool PairingRun::WaitDone(const base::Context& ctx) {
  if (!task_) return true;
  if (!task_->done.Take(ctx)) return false;
  // Keep the raise for a later call.
  task_->done.Raise();
  return true;
}

}  // namespace inkrelay::app
