/*
 * Exercises the display code against the recording drawing program that FakeScreenTest installs.
 * Its fbink.conf orders set what the probe reports and how runs fail, and its fbink.calls log is
 * checked for arguments and environment. DeviceScreen tests go through the real process runner and
 * file system. QRDrawingFailureCodes instead calls drawDeviceQRCode with replaced seams to reach
 * each failure code directly. Errors are checked through qrFailureCode, Is and Cause.
 */
#include "display/fbink.h"

#include <gtest/gtest.h>

#include "display/fake_screen_test_support.h"
#include "platform/filesystem.h"
#include "platform/process.h"

namespace inkrelay::display {
namespace {

using base::Context;
using base::Error;
using Json = nlohmann::json;

TEST(DisplayPathsTest, DefaultsAreTheDevicePaths) {
  DisplayPaths p = DisplayPaths::ForDevice(platform::DevicePaths::Device());
  EXPECT_EQ(p.FBInk, "/mnt/onboard/.adds/inkrelay/third-party/fbink/bin/fbink");
  EXPECT_EQ(p.FBInkLibraries, "/mnt/onboard/.adds/inkrelay/third-party/fbink/lib");
  EXPECT_EQ(p.Assets, "/mnt/onboard/.adds/inkrelay/assets");
  EXPECT_EQ(p.UniversalMarker, "/mnt/onboard/.adds/inkrelay/universal-candidate.txt");
}

class FBInkTest : public FakeScreenTest {
 protected:
  // Built anew for each call over the fixture's runner and file system; its behaviour depends only
  // on the files under root_.
  DeviceScreen screen() { return DeviceScreen(runner_, fs_, paths_); }

  platform::LinuxProcessRunner runner_;
  platform::LinuxFileSystem fs_;
};

TEST_F(FBInkTest, ProbeReadsTheCanvas) {
  installFBInk("view=1264x1680\n");
  auto canvas = screen().ReadCanvas(Context::Background());
  ASSERT_TRUE(canvas) << canvas.error();
  EXPECT_EQ(*canvas, (DeviceCanvas{1264, 1680}));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(args(c[0]), std::vector<std::string>{"-e"});
  // The probe inherits LD_LIBRARY_PATH unchanged, unlike the QR drawing, which sets the bundled
  // library directory.
  EXPECT_EQ(c[0]["ldLibraryPath"], inheritedLibraryPath());
  EXPECT_EQ(c[0]["stdinNull"], true);
}

TEST_F(FBInkTest, ProbeFailuresCarryTheirCodes) {
  struct Case {
    std::string name;
    std::string orders;  // empty: no drawing program at all
    uint8_t code;
    const base::Sentinel* sentinel;  // found in the error's chain
    std::string causeText;           // when not empty
  };
  // The too-large state order exceeds 17000 bytes, past the 16384-byte limit, so the capped output
  // is rejected rather than parsed. The hang case must outlast the 300 ms bound to end in
  // kDeadlineExceeded.
  std::vector<Case> cases = {
      {"missing program", "", kQRCanvasProbe, &platform::kProcessStart, ""},
      {"exit status", "probe.exit=3\n", kQRCanvasProbe, &platform::kProcessExit,
       "process failed: exit status 3"},
      {"hangs past its 300 ms", "probe.hang=1\n", kQRCanvasProbe, &base::kDeadlineExceeded, ""},
      {"bad dimension", "state=viewWidth=300;viewHeight=800\n", kQRCanvasState, nullptr,
       "invalid display dimensions"},
      {"state too large", "state=viewWidth=800;viewHeight=800;" + std::string(17000, 'x') + "\n",
       kQRCanvasState, nullptr, "display state too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the program directory each round lets installFBInk create its link again, and it
    // leaves the missing-program case with no program at all.
    std::filesystem::remove_all(root_ + "/third-party");
    if (!c.orders.empty()) installFBInk(c.orders);
    auto canvas = screen().ReadCanvas(Context::Background());
    ASSERT_FALSE(canvas);
    EXPECT_EQ(canvas.error().text(), "QR display operation failed");
    EXPECT_EQ(qrFailureCode(canvas.error()), c.code);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(canvas.error().Is(*c.sentinel)) << canvas.error().Cause();
    }
    if (!c.causeText.empty()) {
      // Cause() is the first error joined, which is the probe's or the parser's own failure, not
      // the context's.
      EXPECT_EQ(canvas.error().Cause().text(), c.causeText);
    }
  }
}

TEST_F(FBInkTest, DrawsTheQRCodeWithTheLibrariesAndTheGeometry) {
  installFBInk();
  std::string image = root_ + "/run/add-code-1.png";
  writePNG(image, 343, 343);

  // The 343x343 PNG matches Size 343, and y comes from the geometry's Y of -38.
  ASSERT_FALSE(screen().DrawQRCode(Context::Background(), image, geometry()));
  // Without geometry there is nothing to check the image against.
  writeFile(root_ + "/run/add-code-2.png", "not even a png");
  ASSERT_FALSE(
      screen().DrawQRCode(Context::Background(), root_ + "/run/add-code-2.png", std::nullopt));

  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(args(c[0]), (std::vector<std::string>{"-f", "-w", "-i", image, "-g",
                                                  "y=-38,halign=CENTER,valign=CENTER"}));
  EXPECT_EQ(args(c[1]), (std::vector<std::string>{"-f", "-w", "-i", root_ + "/run/add-code-2.png",
                                                  "-g", "y=-70,halign=CENTER,valign=CENTER"}));
  // Both QR drawings, with and without geometry, get the bundled library directory and a null
  // stdin.
  for (const auto& call : c) {
    EXPECT_EQ(call["ldLibraryPath"], paths_.FBInkLibraries);
    EXPECT_EQ(call["stdinNull"], true);
    EXPECT_GT(call["imageBytes"].get<int64_t>(), 0);
  }
}

TEST_F(FBInkTest, MarkerMakesTheDrawingProbeFirst) {
  installFBInk("view=1072x1448\n");
  createMarker();
  std::string image = root_ + "/run/add-code-1.png";
  writePNG(image, 343, 343);
  ASSERT_FALSE(screen().DrawQRCode(Context::Background(), image, geometry()));

  // With a landscape canvas reported, the second drawing stops after its probe, so the log holds
  // three calls ending in a lone "-e".
  setOrders("view=1448x1072\n");
  Error changed = screen().DrawQRCode(Context::Background(), image, geometry());
  EXPECT_EQ(qrFailureCode(changed), kQRCanvasChanged);

  auto c = calls();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(args(c[0]), std::vector<std::string>{"-e"});
  EXPECT_EQ(args(c[1])[0], "-f");
  EXPECT_EQ(args(c[2]), std::vector<std::string>{"-e"});
}

// Every check of drawDeviceQRCode, with the marker, probe and runner replaced.
TEST_F(FBInkTest, QRDrawingFailureCodes) {
  // tooBig keeps the 1072x1448 canvas but asks for a 600-pixel code, which is rejected before the
  // image is opened.
  QRGeometry tooBig = geometry();
  tooBig.Size = 600;
  // landscape passes the geometry check and matches its 257-pixel image, so only the probed
  // 1072x1448 canvas can reject it.
  QRGeometry landscape = geometry();
  std::swap(landscape.Width, landscape.Height);
  landscape.Size = 257;
  landscape.Y = 0;
  // This error is already coded kQRCanvasState, so it must pass through instead of being rewrapped
  // as kQRCanvasProbe, as the plain "boom" error is.
  const Error probeState =
      qrDisplayError(kQRCanvasState, Error::Text("missing display dimensions"), {});

  struct Case {
    std::string name;
    std::optional<QRGeometry> geometry;
    std::string image;  // "png:<side>" or raw bytes; "-" for no file
    bool marker;
    base::Result<DeviceCanvas> probe;
    Error run;
    uint8_t code;  // 0: success
    bool ran;
  };
  const auto canvas = base::Result<DeviceCanvas>(DeviceCanvas{1072, 1448});
  // Only three cases reach the runner: the two successful ones and "run fails". Every other check
  // stops before any command runs.
  std::vector<Case> cases = {
      {"drawn", geometry(), "png:343", false, canvas, {}, 0, true},
      {"drawn after probe", geometry(), "png:343", true, canvas, {}, 0, true},
      {"invalid geometry", tooBig, "png:343", false, canvas, {}, kQRLayoutCheck, false},
      {"missing image", geometry(), "-", false, canvas, {}, kQRImageOpen, false},
      {"not a png", geometry(), "GIF89a", false, canvas, {}, kQRImageDecode, false},
      {"one pixel larger", geometry(), "png:344", false, canvas, {}, kQRImageSize, false},
      {"probe fails",
       geometry(),
       "png:343",
       true,
       base::Fail(Error::Text("boom")),
       {},
       kQRCanvasProbe,
       false},
      {"probe state",
       geometry(),
       "png:343",
       true,
       base::Fail(probeState),
       {},
       kQRCanvasState,
       false},
      {"marker without geometry",
       std::nullopt,
       "png:343",
       true,
       canvas,
       {},
       kQRMissingLayout,
       false},
      {"canvas changed", landscape, "png:257", true, canvas, {}, kQRCanvasChanged, false},
      {"run fails", geometry(), "png:343", false, canvas,
       Error::Detail(platform::kProcessExit, "exit status 1"), kQRFBInkRun, true},
  };
  platform::LinuxFileSystem fs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = root_ + "/run/add-code-7.png";
    // Every case writes the same path, so the previous case's file is removed first; "-" then
    // leaves no file, which gives kQRImageOpen.
    std::filesystem::remove(image);
    if (c.image.starts_with("png:")) {
      writePNG(image, std::stoi(c.image.substr(4)), std::stoi(c.image.substr(4)));
    } else if (c.image != "-") {
      writeFile(image, c.image);
    }
    int runs = 0;
    QRDrawingSeams seams{
        [&] { return c.marker; },
        [&](const Context&) { return c.probe; },
        [&](const Context&, const platform::Command&) {
          ++runs;
          return c.run;
        },
    };
    Error err = drawDeviceQRCode(Context::Background(), image, c.geometry, fs, paths_, seams);
    EXPECT_EQ(qrFailureCode(err), c.code) << err;
    EXPECT_EQ(runs, c.ran ? 1 : 0);
    if (c.code != 0) {
      // Every failure, whatever its code, has the same top-level text; the code and the causes are
      // found through the chain.
      EXPECT_EQ(err.text(), "QR display operation failed");
    }
  }
}

TEST_F(FBInkTest, QRDisplayErrorRecordsContextError) {
  // The context is canceled before drawing, so ctx.Err() is already kCanceled when the run fails.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  QRDrawingSeams seams{
      [] { return false; },
      [](const Context&) { return base::Result<DeviceCanvas>(DeviceCanvas{}); },
      [](const Context&, const platform::Command&) {
        return Error::Detail(platform::kProcessExit, "signal: killed");
      },
  };
  // With no geometry and the marker seam false, no file is opened and no probe runs, so the
  // nonexistent image reaches the run seam and the failure is kQRFBInkRun.
  Error err =
      drawDeviceQRCode(ctx, root_ + "/run/add-code-1.png", std::nullopt, fs_, paths_, seams);
  EXPECT_EQ(qrFailureCode(err), kQRFBInkRun);
  EXPECT_TRUE(err.Is(platform::kProcessExit));
  EXPECT_TRUE(err.Is(base::kCanceled));
  // The run's error comes first in the join, so Cause() is the process failure, not the
  // cancellation.
  EXPECT_EQ(err.Cause().text(), "process failed: signal: killed");
}

TEST_F(FBInkTest, AcknowledgementIsCentredAndAtMostFourFifthsOfTheCanvas) {
  installFBInk("view=1072x1448\n");
  writePNG(paths_.Assets + "/start-acknowledgement.png", 2000, 300);
  writePNG(paths_.Assets + "/finish-acknowledgement.png", 300, 300);
  ASSERT_FALSE(screen().DrawAcknowledgement(Context::Background(), "start"));
  ASSERT_FALSE(screen().DrawAcknowledgement(Context::Background(), "finish"));

  auto c = calls();
  // Each acknowledgement probes and then draws, so two acknowledgements give four calls,
  // alternating "-e" and a drawing.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(args(c[0]), std::vector<std::string>{"-e"});
  // The 2000-pixel start image is capped at 1072*80/100 = 857. The 300-pixel finish image is below
  // that cap, so it keeps its own width.
  EXPECT_EQ(args(c[1]), (std::vector<std::string>{"-q", "-f", "-w", "-i",
                                                  paths_.Assets + "/start-acknowledgement.png",
                                                  "-g", "halign=CENTER,valign=CENTER,w=857"}));
  EXPECT_EQ(args(c[3]).back(), "halign=CENTER,valign=CENTER,w=300");
  EXPECT_EQ(c[1]["ldLibraryPath"], inheritedLibraryPath());
}

TEST_F(FBInkTest, AcknowledgementFailures) {
  installFBInk("view=1072x1448\n");
  writePNG(paths_.Assets + "/start-acknowledgement.png", 300, 300);

  Error invalid = screen().DrawAcknowledgement(Context::Background(), "stop");
  EXPECT_EQ(invalid.text(), "invalid acknowledgement");
  // The rejected kind starts no process, so the call log stays empty.
  EXPECT_TRUE(calls().empty());

  Error missing = screen().DrawAcknowledgement(Context::Background(), "finish");
  // The missing asset's open error comes back as plain text, not as a qrDisplayError.
  EXPECT_EQ(missing.text(),
            "open " + paths_.Assets + "/finish-acknowledgement.png: no such file or directory");

  setOrders("probe.exit=1\n");
  // A failing probe keeps its qrDisplayError code even outside QR drawing.
  EXPECT_EQ(qrFailureCode(screen().DrawAcknowledgement(Context::Background(), "start")),
            kQRCanvasProbe);

  // The whole operation has one second; a drawing that hangs is killed.
  setOrders("draw.hang=1\n");
  Error hung = screen().DrawAcknowledgement(Context::Background(), "start");
  // The drawing runs under the same one-second context, and its error is returned exactly as the
  // runner gives it.
  EXPECT_EQ(hung.text(), "process failed: signal: killed");
}

}  // namespace
}  // namespace inkrelay::display
