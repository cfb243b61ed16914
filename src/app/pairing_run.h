#pragma once

#include <memory>

#include "app/modes.h"
#include "app/options.h"
#include "app/run_loop.h"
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
// task of its own until Cancel; without one, or when it cannot open, it is
// done at once. Destroy it before the server.
class PairingRun final : public PairingTask {
 public:
  PairingRun(const Options& o, const Seams& seams, const base::Logger& log,
             receiver::Server& server);
  ~PairingRun() override;
  PairingRun(const PairingRun&) = delete;
  PairingRun& operator=(const PairingRun&) = delete;

  void Cancel() override;
  bool WaitDone(const base::Context& ctx) override;

 private:
  const base::Logger& log_;
  base::Context::WithCancelResult context_;
  std::unique_ptr<pairing::DevicePairing> pairing_;
  std::unique_ptr<base::Task> task_;
};

}  // namespace inkrelay::app
