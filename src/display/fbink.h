#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "display/connection_layout.h"
#include "platform/device_paths.h"
#include "platform/filesystem.h"
#include "platform/process.h"

namespace inkrelay::display {

// Everything drawn on the e-ink screen goes through the drawing program FBInk,
// run as a child process: the screen probe ("-e"), the connection QR code and
// the start and finish acknowledgements. Exit status 0 means drawn.

// Where the drawing program and its files live. Tests point these at a
// temporary install root.
struct DisplayPaths {
  std::string FBInk;           // the drawing program
  std::string FBInkLibraries;  // its libraries, given to the QR drawing only
  std::string Assets;          // holds "<kind>-acknowledgement.png"
  // Only its existence counts: when present, drawing probes the real canvas and
  // refuses one other than the layout's.
  std::string UniversalMarker;

  // The drawing program's place and the install root's assets and marker.
  static DisplayPaths ForDevice(const platform::DevicePaths& device);
  // The same for a device whose install root is root.
  static DisplayPaths ForInstallRoot(const std::string& root);
};

// Failure codes of a QR drawing; the log shows each as a stage and a reason.
enum QRFailureCode : uint8_t {
  kQRLayoutCheck = 1,    // the geometry given with the drawing is not valid
  kQRImageOpen = 2,      // the QR image cannot be opened
  kQRImageDecode = 3,    // its PNG header cannot be decoded
  kQRImageSize = 4,      // its sides differ from the geometry's Size
  kQRCanvasProbe = 5,    // the probe failed to run or exited with an error
  kQRCanvasState = 6,    // the probe's output was rejected
  kQRMissingLayout = 7,  // the marker exists but the drawing came without geometry
  kQRCanvasChanged = 8,  // the probed canvas is not the geometry's
  kQRFBInkRun = 9,       // the drawing command failed
  kQRModalGuard = 10,    // the task's context ended before drawing began
};

// A failed display operation: text "QR display operation failed", with code,
// and searchable (Is) through both the cause and the context's error at the
// time of the failure; either may be empty.
base::Error qrDisplayError(QRFailureCode code, base::Error cause, base::Error contextErr);
// The code carried by err, or 0 when err holds no qrDisplayError.
uint8_t qrFailureCode(const base::Error& err);

// Runs the probe under the given context and returns its standard output.
using ProbeOutput = std::function<base::Result<std::string>(const base::Context&)>;
// Runs one drawing command under the given context; success means exit status 0.
using CommandRun = std::function<base::Error(const base::Context&, const platform::Command&)>;

// The canvas size from the probe, run with a deadline of its own of 300 ms
// inside ctx. Failures are qrDisplayErrors: kQRCanvasProbe when running fails,
// kQRCanvasState when parseDeviceCanvas rejects the output.
base::Result<DeviceCanvas> readDeviceCanvasWithOutput(const base::Context& ctx,
                                                      const ProbeOutput& output);

// How drawDeviceQRCode reaches the device; each can be replaced in tests.
struct QRDrawingSeams {
  std::function<bool()> universalDisplay;
  std::function<base::Result<DeviceCanvas>(const base::Context&)> readCanvas;
  CommandRun run;
};

// Draws the QR image centred horizontally, at the geometry's vertical offset
// (or 70 pixels above the centre without one), after checking the geometry,
// the image's PNG header and size against it, and, with the marker present,
// the probed canvas. Every failure is a qrDisplayError with the context's error
// at that moment.
base::Error drawDeviceQRCode(const base::Context& ctx, const std::string& imagePath,
                             const std::optional<QRGeometry>& geometry, platform::FileSystem& fs,
                             const DisplayPaths& paths, const QRDrawingSeams& seams);

// The screen through the real drawing program. Holds no state of its own:
// thread-safe as long as the runner and the file system are.
class DeviceScreen {
 public:
  DeviceScreen(platform::ProcessRunner& runner, platform::FileSystem& fs, DisplayPaths paths);

  // readDeviceCanvas: the probe through the runner.
  base::Result<DeviceCanvas> ReadCanvas(const base::Context& ctx) const;
  // Whether the universal-display marker exists.
  bool UniversalDisplay() const;
  // drawDeviceQRCode with the real marker test, probe and runner.
  base::Error DrawQRCode(const base::Context& ctx, const std::string& imagePath,
                         const std::optional<QRGeometry>& geometry) const;
  // Draws the "start" or "finish" acknowledgement image, centred, at most 80 %
  // of the canvas wide, within 1 s in all. Errors: "invalid acknowledgement"
  // (nothing runs), the probe's, the image's and the drawing's own.
  base::Error DrawAcknowledgement(const base::Context& ctx, std::string_view kind) const;

 private:
  platform::ProcessRunner& runner_;
  platform::FileSystem& fs_;
  DisplayPaths paths_;
};

// The drawing function of the receiver's configuration (`DrawQRCode`): image
// path and, when the layout is known, its geometry.
using DrawQRCodeFunc = std::function<base::Error(const base::Context&, const std::string& imagePath,
                                                 const std::optional<QRGeometry>& geometry)>;

}  // namespace inkrelay::display
