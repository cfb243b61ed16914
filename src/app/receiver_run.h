#pragma once

#include "app/modes.h"
#include "app/options.h"
#include "app/release.h"

namespace inkrelay::app {

// Becomes the receiver: completes the configuration from the device, holds the
// wake lock, starts the server on the given seams and waits for the one event
// that ends the run, then shuts down in order within a 10 s budget. Every
// outcome is a log line; the exit status is always 0.
int runReceiver(const Options& options, const ReleaseIdentity& identity, const Seams& seams);

}  // namespace inkrelay::app
