#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task.h"
#include "platform/clock.h"
#include "platform/device_paths.h"
#include "platform/filesystem.h"

namespace inkrelay::app {

// The kernel's timed wake lock: each request keeps the device awake for Timeout
// and is renewed every RefreshEvery, so the hold lapses by itself if we die.
struct wakeLockConfig {
  std::string LockPath;
  std::string UnlockPath;
  std::string Name;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds RefreshEvery{0};
};

// The device's wake-lock files, a name for this process, 90 s held, renewed every 30 s.
wakeLockConfig defaultWakeLockConfig(const platform::DevicePaths& paths);

// Starts the holder task under ctx; the renewals run on clock. Cancel ctx and
// wait for the task's `done` (or destroy it) to release the hold. Failures are
// only logged. fs, clock and log must outlive the task.
std::unique_ptr<base::Task> startTimedWakeLock(const base::Context& ctx, const base::Logger& log,
                                               platform::FileSystem& fs, platform::Clock& clock,
                                               wakeLockConfig config);

// Writes text and a newline to an existing file (never creates it).
// Errors: "open %s: %w", "write %s: %w", "close %s: %w".
base::Error writePowerControl(platform::FileSystem& fs, const std::string& path,
                              const std::string& text);

using LANDetector = std::function<base::Result<std::vector<std::string>>()>;

// Waits until the detector returns at least one address, for at most longest
// of clock's time, asking every poll.
base::Error waitForLANIPv4(const base::Context& ctx, platform::Clock& clock,
                           std::chrono::nanoseconds longest, std::chrono::nanoseconds poll,
                           const LANDetector& detect);

// Where the device's Wi-Fi state and counters are read from.
struct DiagnosticsConfig {
  std::string InterfaceDir;
  std::chrono::nanoseconds Every = std::chrono::seconds(15);
};

// Logs a sample line every config.Every until ctx ends. `active` tells whether
// operations are in progress.
void logDeviceDiagnostics(const base::Context& ctx, const base::Logger& log,
                          platform::FileSystem& fs, platform::Clock& clock,
                          const std::function<bool()>& active, const DiagnosticsConfig& config);

// One diagnostic sample: the clock readings and the Wi-Fi counters.
struct DiagnosticSample {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point awake;
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// The sample line for two consecutive samples.
std::string diagnosticLine(bool active, const DiagnosticSample& previous,
                           const DiagnosticSample& current, const std::string& operstate,
                           const std::string& carrier);

// File content with surrounding white space removed, or "unavailable".
std::string readTextFile(platform::FileSystem& fs, const std::string& path);
// A decimal unsigned number from readTextFile, or 0.
uint64_t readUintFile(platform::FileSystem& fs, const std::string& path);

}  // namespace inkrelay::app
