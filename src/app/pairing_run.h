#pragma once

#include <memory>

#include "app/options.h"
#include "base/context.h"
#include "base/log.h"

namespace inkrelay::receiver {
class Server;
}  // namespace inkrelay::receiver

namespace inkrelay::pairing {
class DevicePairing;
}  // namespace inkrelay::pairing

namespace inkrelay::base {
class Task;
}  // namespace inkrelay::base

namespace inkrelay::app {

// Pairing beside one serving receiver: with a pairing endpoint it opens the
// coordinator, attaches it to the server's adding-code route and runs it on a
// task of its own until Cancel; without one it is finished at once. Destroy it
// before the server.
class PairingRun {
 public:
  PairingRun(const Options& o, const base::Logger& log, receiver::Server& server);
  ~PairingRun();
  PairingRun(const PairingRun&) = delete;
  PairingRun& operator=(const PairingRun&) = delete;

  // Ends the pairing context: the reporter sends its stop report and returns.
  void Cancel();
  // Waits until the pairing task has finished or ctx ends; false (and the log
  // line "pairing shutdown unconfirmed; offline TTL remains the fallback") when
  // ctx ended first.
  bool WaitConfirmed(const base::Context& ctx);

 private:
  const base::Logger& log_;
  base::Context::WithCancelResult context_;
  std::unique_ptr<pairing::DevicePairing> pairing_;
  std::unique_ptr<base::Task> task_;
};

}  // namespace inkrelay::app
