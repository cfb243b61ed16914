#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "display/connection_layout.h"

namespace inkrelay::platform {
class Clock;
class FileSystem;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::app {

// The one error of the preparation; the step log tells which step failed.
inline constexpr base::Sentinel kAddingCodeUnavailable{"adding code unavailable"};

// Receives the name of each step; calls never overlap.
using ConnectionDisplayStep = std::function<void(const std::string& step)>;

// What the preparation reaches outside the process. The references outlive the call.
struct ConnectionDisplayEnv {
  platform::FileSystem& FS;
  platform::Random& Random;
  platform::Clock& Clock;
  // Whether the universal-display marker exists, and the drawing program's
  // probe of the screen's canvas, asked only when it does.
  std::function<bool()> UniversalDisplay;
  std::function<base::Result<display::DeviceCanvas>(const base::Context&)> ReadCanvas;
};

// Asks the running receiver named by the session file for a fresh adding code
// over its control socket (5 s in all), checks the answer (expiry 5 s to 31
// minutes ahead, six-digit code, an https "/pairing/#pair=<token>" link), lays
// the dialog out for the screen, and writes the link's QR image, exactly the
// layout's QR size, atomically with mode 0600 to imagePath (which must be a
// file beside the session file other than the session file itself). Every step
// is reported to step, the last one being "elapsed_ms_<n>". Any failure is
// kAddingCodeUnavailable.
base::Result<display::ConnectionDisplay> PrepareConnectionDisplayWithDiagnostics(
    const base::Context& ctx, const std::string& sessionFile, const std::string& imagePath,
    ConnectionDisplayStep step, const ConnectionDisplayEnv& env);

}  // namespace inkrelay::app
