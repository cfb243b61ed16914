#pragma once

#include <memory>

#include "base/result.h"
#include "receiver/server.h"

namespace inkrelay::receiver {

// The control socket of a receiver, for Environment::StartPairingControl: the
// socket named from the session's ticket, serving the device-control routes
// (stop, QR drawing) for this server. Failures are the control module's start
// errors.
base::Result<std::unique_ptr<PairingControl>> StartDeviceControl(Server& server);

}  // namespace inkrelay::receiver
