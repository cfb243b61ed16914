#pragma once

#include "app/options.h"
#include "app/release.h"
#include "platform/device_paths.h"

namespace inkrelay::platform {
class Clock;
class FileSystem;
class InterfaceLister;
class ProcessRunner;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::pairing {
class PairingTransports;
}  // namespace inkrelay::pairing

namespace inkrelay::app {

// The real implementation of every seam and the device's locations, built
// once where the executable is wired and handed to the mode that runs. The
// referenced objects outlive the run.
struct Seams {
  platform::FileSystem& FS;
  platform::Random& Random;
  platform::Clock& Clock;
  platform::ProcessRunner& Runner;
  platform::InterfaceLister& Interfaces;
  platform::DevicePaths Paths;
  // The transports to the pairing service: one trust pool for the process,
  // and the DNS fallback's status words on the standard logger.
  pairing::PairingTransports& Pairing;
};

// Picks the first mode whose test holds and runs it; returns the exit status.
int RunMode(const Options& options, const ReleaseIdentity& identity, const Seams& seams);

}  // namespace inkrelay::app
