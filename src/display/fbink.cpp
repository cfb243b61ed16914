/*
 * Drives the e-ink screen by running the drawing program as a child process to probe the canvas,
 * draw a connection QR code or draw a start or finish acknowledgement. QR drawing does its checks
 * through QRDrawingSeams, which DeviceScreen binds to the real marker test, probe and runner. QR
 * failures become qrDisplayErrors: joined errors tagged with one of ten marks, which qrFailureCode
 * reads back. Time limits come from derived contexts that CancelOnExit releases when the scope
 * ends.
 */
#include "display/fbink.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

namespace inkrelay::display {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

// Marks that carry a qrDisplayError's code among its causes; their texts never
// show, the error's own text covers them.
constexpr base::Sentinel kFailureMarks[] = {
    {"qr failure 1"}, {"qr failure 2"}, {"qr failure 3"}, {"qr failure 4"}, {"qr failure 5"},
    {"qr failure 6"}, {"qr failure 7"}, {"qr failure 8"}, {"qr failure 9"}, {"qr failure 10"},
};

// readDeviceCanvasWithOutput derives this deadline inside the caller's context, so a hanging probe
// fails after 300 ms even when the caller's context has no deadline.
constexpr auto kProbeBound = 300ms;
constexpr auto kProbeWaitDelay = 100ms;
constexpr auto kDrawWaitDelay = 1s;
constexpr auto kAcknowledgementBound = 1s;
constexpr auto kAcknowledgementWaitDelay = 100ms;
// One byte more than the screen state may hold, so that an oversized state
// still reads as too large rather than as a cut-off one.
constexpr size_t kStateCapture = 16384 + 1;
// The drawing program's own messages are never used; keep a little for nothing.
constexpr size_t kMessageCapture = 4096;
// Images are read whole to decode their header; the QR images are at most
// 512 KiB, the acknowledgement images are our own small assets.
constexpr size_t kImageReadLimit = 4 * 1024 * 1024;

// Cancels a derived context when the scope ends.
class CancelOnExit {
 public:
  explicit CancelOnExit(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  // Runs on every way out of the scope, early returns included, so the derived context's timer is
  // released.
  ~CancelOnExit() { cancel_(); }

 private:
  std::function<void()> cancel_;
};

platform::Command fbinkCommand(const DisplayPaths& paths, std::vector<std::string> args,
                               std::chrono::nanoseconds waitDelay, size_t capture) {
  platform::Command c;
  c.Path = paths.FBInk;
  c.Args = std::move(args);
  c.MaxOutputBytes = capture;
  c.WaitDelay = waitDelay;
  return c;
}

struct ImageSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

Result<platform::UniqueFd> openImage(platform::FileSystem& fs, const std::string& path) {
  auto fd = fs.Open(path, O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  return platform::UniqueFd(fs, *fd);
}

// Reads the open image and decodes its PNG header; the descriptor is closed
// as soon as the bytes are in.
Result<ImageSize> decodePNGHeader(platform::FileSystem& fs, platform::UniqueFd fd,
                                  const std::string& path) {
  std::string bytes;
  std::array<uint8_t, 16384> buf;
  // Reads 16 KiB chunks until Read returns 0. The total may reach exactly kImageReadLimit; the
  // first chunk that would pass 4 MiB fails with "image too large" before it is appended.
  for (;;) {
    auto n = fs.Read(fd.get(), buf);
    if (!n) return Fail(Error::Wrap("decode image " + path, n.error()));
    if (*n == 0) break;
    if (bytes.size() + *n > kImageReadLimit) {
      return Fail(Error::Text("decode image " + path + ": image too large"));
    }
    bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  fd.reset();
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
    Error err = Error::Text("decode image " + path + ": " + image.message);
    png_image_free(&image);
    return Fail(err);
  }
  ImageSize size{image.width, image.height};
  png_image_free(&image);
  return size;
}

}  // namespace

// Two device roots give every path: the FBInk root gains "/bin/fbink" and "/lib", and the install
// root holds "assets" and the marker file.
DisplayPaths DisplayPaths::ForDevice(const platform::DevicePaths& device) {
  DisplayPaths p;
  p.FBInk = device.FBInk + "/bin/fbink";
  p.FBInkLibraries = device.FBInk + "/lib";
  p.Assets = device.InstallRoot + "/assets";
  p.UniversalMarker = device.InstallRoot + "/universal-candidate.txt";
  return p;
}

DisplayPaths DisplayPaths::ForInstallRoot(const std::string& root) {
  platform::DevicePaths device;
  device.PlaceInstallRoot(root);
  return ForDevice(device);
}

// The code picks kFailureMarks[code - 1]: kQRLayoutCheck (1) carries the first mark and
// kQRModalGuard (10) the last.
Error qrDisplayError(QRFailureCode code, Error cause, Error contextErr) {
  // Cause first, so that Cause() is the underlying failure.
  return Error::Join("QR display operation failed",
                     {std::move(cause), std::move(contextErr), Error(kFailureMarks[code - 1])});
}

uint8_t qrFailureCode(const Error& err) {
  // Tries the marks in order and returns the index of the first one found plus one, so "qr failure
  // 5" yields kQRCanvasProbe. If a chain holds several marks, the lowest code wins.
  for (uint8_t i = 0; i < std::size(kFailureMarks); ++i) {
    if (err.Is(kFailureMarks[i])) return i + 1;
  }
  return 0;
}

Result<DeviceCanvas> readDeviceCanvasWithOutput(const Context& ctx, const ProbeOutput& output) {
  // Both failures record probeCtx.Err() rather than ctx's, so a probe stopped at 300 ms carries
  // the deadline error even while ctx is still live.
  auto [probeCtx, cancel] = Context::WithTimeout(ctx, kProbeBound);
  CancelOnExit release(cancel);
  auto out = output(probeCtx);
  if (!out) return Fail(qrDisplayError(kQRCanvasProbe, out.error(), probeCtx.Err()));
  auto canvas = parseDeviceCanvas(*out);
  if (!canvas) return Fail(qrDisplayError(kQRCanvasState, canvas.error(), probeCtx.Err()));
  return *canvas;
}

Error drawDeviceQRCode(const Context& ctx, const std::string& imagePath,
                       const std::optional<QRGeometry>& geometry, platform::FileSystem& fs,
                       const DisplayPaths& paths, const QRDrawingSeams& seams) {
  // Without geometry the image is never opened or decoded, so a file that is not a PNG reaches the
  // drawing program unchecked.
  std::string options = "y=-70,halign=CENTER,valign=CENTER";
  if (geometry) {
    if (!geometry->valid()) return qrDisplayError(kQRLayoutCheck, {}, ctx.Err());
    auto fd = openImage(fs, imagePath);
    if (!fd) return qrDisplayError(kQRImageOpen, fd.error(), ctx.Err());
    auto size = decodePNGHeader(fs, std::move(*fd), imagePath);
    if (!size) return qrDisplayError(kQRImageDecode, size.error(), ctx.Err());
    // Both sides must equal Size exactly: a 344x344 image against Size 343 fails here, before any
    // probe runs.
    if (static_cast<int64_t>(size->width) != geometry->Size ||
        static_cast<int64_t>(size->height) != geometry->Size) {
      return qrDisplayError(kQRImageSize, {}, ctx.Err());
    }
    options = fmt::format("y={},halign=CENTER,valign=CENTER", geometry->Y);
  }

  if (seams.universalDisplay()) {
    auto canvas = seams.readCanvas(ctx);
    if (!canvas) {
      // An error from readDeviceCanvasWithOutput already carries kQRCanvasProbe or kQRCanvasState
      // and passes through unchanged; only an uncoded error from another readCanvas is wrapped as
      // kQRCanvasProbe.
      if (qrFailureCode(canvas.error()) != 0) return canvas.error();
      return qrDisplayError(kQRCanvasProbe, canvas.error(), ctx.Err());
    }
    // Missing geometry is only detected after probing, so with the marker present the probe still
    // runs once before kQRMissingLayout.
    if (!geometry) return qrDisplayError(kQRMissingLayout, {}, ctx.Err());
    // A geometry laid out for 1448x1072 against a probed 1072x1448 canvas fails here, and nothing
    // is drawn.
    if (canvas->Width != geometry->Width || canvas->Height != geometry->Height) {
      return qrDisplayError(kQRCanvasChanged, {}, ctx.Err());
    }
  }

  platform::Command command = fbinkCommand(paths, {"-f", "-w", "-i", imagePath, "-g", options},
                                           kDrawWaitDelay, kMessageCapture);
  // Only the QR drawing sets the library path; the probe and the acknowledgement commands inherit
  // LD_LIBRARY_PATH unchanged.
  command.ExtraEnv = {"LD_LIBRARY_PATH=" + paths.FBInkLibraries};
  // The run error is the cause and ctx.Err() is joined beside it, so a drawing killed after
  // cancellation is both kQRFBInkRun and Is kCanceled.
  if (Error err = seams.run(ctx, command)) return qrDisplayError(kQRFBInkRun, err, ctx.Err());
  return {};
}

DeviceScreen::DeviceScreen(platform::ProcessRunner& runner, platform::FileSystem& fs,
                           DisplayPaths paths)
    : runner_(runner), fs_(fs), paths_(std::move(paths)) {}

Result<DeviceCanvas> DeviceScreen::ReadCanvas(const Context& ctx) const {
  return readDeviceCanvasWithOutput(ctx, [this](const Context& probeCtx) -> Result<std::string> {
    auto run = runner_.Run(probeCtx, fbinkCommand(paths_, {"-e"}, kProbeWaitDelay, kStateCapture));
    if (run.Err) return Fail(run.Err);
    return std::move(run.Stdout);
  });
}

bool DeviceScreen::UniversalDisplay() const { return fs_.Stat(paths_.UniversalMarker).has_value(); }

Error DeviceScreen::DrawQRCode(const Context& ctx, const std::string& imagePath,
                               const std::optional<QRGeometry>& geometry) const {
  QRDrawingSeams seams{
      [this] { return UniversalDisplay(); },
      [this](const Context& c) { return ReadCanvas(c); },
      [this](const Context& c, const platform::Command& command) {
        return runner_.Run(c, command).Err;
      },
  };
  return drawDeviceQRCode(ctx, imagePath, geometry, fs_, paths_, seams);
}

Error DeviceScreen::DrawAcknowledgement(const Context& ctx, std::string_view kind) const {
  if (kind != "start" && kind != "finish") return Error::Text("invalid acknowledgement");
  auto [opCtx, cancel] = Context::WithTimeout(ctx, kAcknowledgementBound);
  CancelOnExit release(cancel);
  // Probe and image errors come back unwrapped: a probe failure stays the qrDisplayError from
  // readDeviceCanvasWithOutput, and an open failure keeps its plain text.
  auto canvas = ReadCanvas(opCtx);
  if (!canvas) return canvas.error();
  std::string image = paths_.Assets + "/" + std::string(kind) + "-acknowledgement.png";
  auto fd = openImage(fs_, image);
  if (!fd) return fd.error();
  auto size = decodePNGHeader(fs_, std::move(*fd), image);
  if (!size) return size.error();
  // This is an integer share of the canvas width, capped by the image's own width. On a 1072-wide
  // canvas, 1072*80/100 gives 857, so a 2000-wide image is drawn with w=857 and a 300-wide one
  // with w=300.
  int64_t width = std::min<int64_t>(size->width, canvas->Width * 80 / 100);
  platform::Command command = fbinkCommand(
      paths_,
      {"-q", "-f", "-w", "-i", image, "-g", fmt::format("halign=CENTER,valign=CENTER,w={}", width)},
      kAcknowledgementWaitDelay, kMessageCapture);
  // The drawing runs under opCtx, so it gets only what is left of the one second after the probe
  // and the image read.
  return runner_.Run(opCtx, command).Err;
}

}  // namespace inkrelay::display
