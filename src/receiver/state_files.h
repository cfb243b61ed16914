#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "control/session_record.h"
#include "receiver/config.h"

namespace inkrelay::platform {
class FileSystem;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::receiver {

// The session record and its file live with the short commands that read it.
using control::kStateClosing;
using control::kStateReady;
using control::kStateReceiving;
using control::Session;

// The sixteen KEY=value lines of the status file, each ending in a newline.
std::string statusFileText(const Session& s, const std::string& stagingDirectory,
                           const std::string& libraryDirectory,
                           const std::string& pairingImageFile);

// Writes atomically with permission 0600. Errors: "write status file: %w".
base::Error writeStatusFile(platform::FileSystem& fs, platform::Random& random,
                            const std::string& path, const Session& s,
                            const std::string& stagingDirectory,
                            const std::string& libraryDirectory,
                            const std::string& pairingImageFile);

}  // namespace inkrelay::receiver
