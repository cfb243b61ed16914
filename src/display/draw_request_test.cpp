/*
 * Drives handleDrawQRCode against real files under the fixture's root, a ManagedDisplay on a fake
 * clock, and a gate that a test can switch to closing. In most tests a recording drawing function
 * stands in for the screen; two use DeviceScreen with the program that installFBInk sets up, to
 * reach the logged failure paths. Drawings start only when the fake clock advances by a second, so
 * a test can check the busy reply and which images remain in between, then wait on the captured
 * log for the outcome. The last test sends what ScheduleConnectionQRCode builds, decoded as the
 * control socket would decode it, straight into the handler.
 */
#include "display/draw_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "display/fake_screen_test_support.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "testsupport/fake_clock.h"

namespace inkrelay::display {
namespace {

using base::Context;
using base::Error;
using base::OrderedJson;
using namespace std::chrono_literals;

// Collects the server logger's lines and lets a test wait for one.
class LogCapture {
 public:
  // Each line is stored under the mutex before waiters are woken, so waitFor can run on a
  // different thread from the drawing.
  base::Logger logger() {
    return base::Logger("receiver: ", true, [this](std::string_view line) {
      {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    });
  }
  // True once a line containing text has been logged, within ten seconds.
  bool waitFor(const std::string& text) {
    // The predicate scans every line logged so far, so a line logged before the wait began still
    // counts. The ten seconds are real time, not the fake clock.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Returns a copy so callers can iterate without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;  // Guarded by mu_.
};

// The query of a request path, decoded the way the control socket decodes it.
QueryParams decodeQuery(const std::string& pathWithQuery) {
  // '+' becomes a space and "%XX" becomes one byte; a '%' without two characters after it is kept
  // as it is.
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  QueryParams q;
  std::string_view rest(pathWithQuery);
  // With no '?', find returns npos and npos + 1 wraps to 0, so the whole path is read as the
  // query.
  rest.remove_prefix(rest.find('?') + 1);
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    // std::min keeps the last pair, which has no '&' after it, from stepping past the end.
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    size_t eq = pair.find('=');
    // A pair without '=' becomes a key with an empty value.
    q.emplace_back(unescape(pair.substr(0, eq)),
                   eq == std::string_view::npos ? "" : unescape(pair.substr(eq + 1)));
  }
  return q;
}

std::string layoutJSON(const QRGeometry& g) { return base::CompactJSON(QRGeometryJSON(g)); }

// A receiver whose closing a test switches.
class SwitchGate final : public ScheduleGate {
 public:
  // Runs schedule synchronously when open, so its outcome is known once the call returns.
  bool IfNotClosing(const std::function<void()>& schedule) override {
    if (closing) return false;
    schedule();
    return true;
  }
  bool closing = false;
};

class DrawRequestTest : public FakeScreenTest {
 protected:
  void SetUp() override {
    FakeScreenTest::SetUp();
    sessionFile_ = root_ + "/run/session.json";
    // Records each drawn path and geometry under mu_, because the display may call it from another
    // thread. It always succeeds.
    draw_ = [this](const Context&, const std::string& path,
                   const std::optional<QRGeometry>& geometry) {
      std::lock_guard lock(mu_);
      draws_.emplace_back(path, geometry);
      return Error();
    };
  }

  // Builds the server view on each call, and the view refers to draw_, so a test that replaces
  // draw_ changes what the next request draws with.
  ControlReply request(const QueryParams& query, bool authorized = true) {
    DrawQRServer server{draw_, sessionFile_, fs_, display_, logger_, gate_};
    return handleDrawQRCode(DrawQRRequest{authorized, query}, server);
  }
  // Retries while the display is busy with an earlier drawing.
  ControlReply requestWhenIdle(const QueryParams& query) {
    // Makes up to 2000 tries 5 ms apart, about ten seconds, then one last try whose reply is
    // returned whatever it is.
    for (int i = 0; i < 2000; ++i) {
      ControlReply r = request(query);
      if (r.Body != OrderedJson{{"error", "display_busy"}}) return r;
      std::this_thread::sleep_for(5ms);
    }
    return request(query);
  }
  std::string image(const std::string& name) { return root_ + "/run/" + name; }

  std::string sessionFile_;
  DrawQRCodeFunc draw_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::optional<QRGeometry>>> draws_;  // Guarded by mu_.
  LogCapture log_;
  base::Logger logger_ = log_.logger();
  SwitchGate gate_;
  platform::LinuxFileSystem fs_;
  platform::LinuxProcessRunner runner_;
  testsupport::FakeClock clock_;
  // Declared after fs_ and clock_, which it is built from, so they exist when it is constructed.
  ManagedDisplay display_{fs_, clock_};
};

// Each case passes every earlier check, so its reply shows which check fires first: authorization,
// then the name, then the layout, then the file.
TEST_F(DrawRequestTest, RefusalsInOrder) {
  writePNG(image("add-code-1.png"), 343, 343);
  // One byte over the 524288-byte image limit.
  writeFile(image("add-code-9.png"), std::string(524289, 'x'));
  std::filesystem::create_symlink(image("add-code-1.png"), image("add-code-8.png"));
  QRGeometry tooBig = geometry();
  tooBig.Size = 600;
  std::string padded = layoutJSON(geometry());
  // Padded with spaces to 257 bytes, one past the 256-byte layout limit, although the JSON inside
  // is valid.
  padded += std::string(257 - padded.size(), ' ');

  const OrderedJson localOnly{{"error", "device_local_only"}};
  const OrderedJson invalidDisplay{{"error", "invalid_display"}};
  const OrderedJson invalidLayout{{"error", "invalid_layout"}};
  struct Case {
    std::string name;
    QueryParams query;
    bool authorized;
    int status;
    OrderedJson body;
  };
  std::vector<Case> cases = {
      {"not local", {{"image", "pairing.png"}}, false, 403, localOnly},
      {"other image", {{"image", "pairing.png"}}, true, 400, invalidDisplay},
      {"suffix after png", {{"image", "add-code-1.png.bak"}}, true, 400, invalidDisplay},
      {"no digits", {{"image", "add-code-.png"}}, true, 400, invalidDisplay},
      {"path", {{"image", "../run/add-code-1.png"}}, true, 400, invalidDisplay},
      {"no image", {}, true, 400, invalidDisplay},
      {"only the first image counts",
       {{"image", "x.png"}, {"image", "add-code-1.png"}},
       true,
       400,
       invalidDisplay},
      {"layout twice",
       {{"image", "add-code-1.png"},
        {"layout", layoutJSON(geometry())},
        {"layout", layoutJSON(geometry())}},
       true,
       400,
       invalidLayout},
      {"layout of 257 bytes",
       {{"image", "add-code-1.png"}, {"layout", padded}},
       true,
       400,
       invalidLayout},
      {"layout too big",
       {{"image", "add-code-1.png"}, {"layout", layoutJSON(tooBig)}},
       true,
       400,
       invalidLayout},
      {"layout not JSON",
       {{"image", "add-code-1.png"}, {"layout", "w=1072"}},
       true,
       400,
       invalidLayout},
      {"empty layout", {{"image", "add-code-1.png"}, {"layout", ""}}, true, 400, invalidLayout},
      {"missing image", {{"image", "add-code-2.png"}}, true, 400, invalidDisplay},
      {"linked image", {{"image", "add-code-8.png"}}, true, 400, invalidDisplay},
      {"image too large", {{"image", "add-code-9.png"}}, true, 400, invalidDisplay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlReply r = request(c.query, c.authorized);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.body);
  }

  // An empty drawing function is refused as invalid_display even for a good image.
  DrawQRCodeFunc none;
  DrawQRServer noDrawing{none, sessionFile_, fs_, display_, logger_, gate_};
  EXPECT_EQ(handleDrawQRCode({true, {{"image", "add-code-1.png"}}}, noDrawing).Body,
            invalidDisplay);

  // A closing gate refuses a request that passes every other check.
  gate_.closing = true;
  ControlReply closing = request({{"image", "add-code-1.png"}});
  EXPECT_EQ(closing.Status, 409);
  EXPECT_EQ(closing.Body, (OrderedJson{{"error", "receiver_closing"}}));

  // Nothing above was scheduled (the display would still be in its one-second
  // wait) and no image was consumed.
  gate_.closing = false;
  // Exactly at the size limit and not a PNG; the handler checks only the size, so this request is
  // accepted.
  writeFile(image("add-code-3.png"), std::string(524288, 'x'));
  EXPECT_EQ(request({{"image", "add-code-3.png"}}).Status, 200);
  // The refused requests left their images in place.
  EXPECT_TRUE(exists(image("add-code-1.png")));
  EXPECT_TRUE(exists(image("add-code-9.png")));
}

TEST_F(DrawRequestTest, SchedulesOneDrawingAndConsumesTheImage) {
  writePNG(image("add-code-1.png"), 343, 343);
  writePNG(image("add-code-2.png"), 343, 343);
  ControlReply first = request({{"image", "add-code-1.png"}, {"layout", layoutJSON(geometry())}});
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(first.Body, (OrderedJson{{"scheduled", true}}));

  // The first drawing is still waiting out its second, so a second request is refused as busy.
  ControlReply busy = request({{"image", "add-code-2.png"}});
  EXPECT_EQ(busy.Status, 409);
  EXPECT_EQ(busy.Body, (OrderedJson{{"error", "display_busy"}}));

  clock_.Advance(1s);
  ASSERT_TRUE(log_.waitFor("connection_display: qr_fbink_ok"));
  // Once the first drawing has been logged, the display can take the next one; the request is
  // retried until the display is no longer busy.
  EXPECT_EQ(requestWhenIdle({{"image", "add-code-2.png"}}).Status, 200);
  // The drawn image is deleted, while image 2 is still waiting for its second.
  EXPECT_FALSE(exists(image("add-code-1.png")));
  EXPECT_TRUE(exists(image("add-code-2.png")));
  {
    std::lock_guard lock(mu_);
    // Only image 1 was drawn, and with the geometry that was sent for it.
    ASSERT_EQ(draws_.size(), 1u);
    EXPECT_EQ(draws_[0].first, image("add-code-1.png"));
    EXPECT_EQ(draws_[0].second, geometry());
  }
  // Closing cancels the pending drawing of image 2 and still deletes its image.
  EXPECT_FALSE(display_.close(Context::Background()));
  EXPECT_FALSE(exists(image("add-code-2.png")));
}

// With the marker present, a drawing that comes without a layout stops at the canvas check. Only
// the probe runs, and the image is deleted all the same.
TEST_F(DrawRequestTest, MarkerWithoutLayoutIsLoggedAndTheImageStillDeleted) {
  installFBInk();
  createMarker();
  DeviceScreen screen(runner_, fs_, paths_);
  draw_ = [&screen](const Context& ctx, const std::string& path,
                    const std::optional<QRGeometry>& g) { return screen.DrawQRCode(ctx, path, g); };
  writePNG(image("add-code-5.png"), 343, 343);
  EXPECT_EQ(request({{"image", "add-code-5.png"}}).Status, 200);
  clock_.Advance(1s);
  ASSERT_TRUE(
      log_.waitFor("connection_display: qr_fbink_failed_or_cancelled stage=canvas_check "
                   "reason=missing_layout"));
  EXPECT_FALSE(display_.close(Context::Background()));
  EXPECT_FALSE(exists(image("add-code-5.png")));
  auto c = calls();
  ASSERT_EQ(c.size(), 1u);  // the probe only
  EXPECT_EQ(args(c[0]), std::vector<std::string>{"-e"});
}

// The real timings: one second's wait, then the drawing program hangs until
// the four-second bound kills it. A second request meanwhile finds the display
// busy.
TEST_F(DrawRequestTest, HangingDrawingIsKilledAtTheBound) {
  installFBInk("draw.hang=1\n");
  DeviceScreen screen(runner_, fs_, paths_);
  draw_ = [&screen](const Context& ctx, const std::string& path,
                    const std::optional<QRGeometry>& g) { return screen.DrawQRCode(ctx, path, g); };
  writePNG(image("add-code-1.png"), 343, 343);
  writePNG(image("add-code-2.png"), 343, 343);

  EXPECT_EQ(request({{"image", "add-code-1.png"}, {"layout", layoutJSON(geometry())}}).Status,
            200);
  ControlReply second = request({{"image", "add-code-2.png"}});
  EXPECT_EQ(second.Status, 409);
  EXPECT_EQ(second.Body, (OrderedJson{{"error", "display_busy"}}));

  clock_.Advance(1s);
  // The drawing program has started and hangs; the bound is counted from the
  // scheduling.
  for (int i = 0; i < 1000 && calls().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls().size(), 1u);
  // This reaches four seconds after scheduling, less one nanosecond. The program must still be
  // running and no failure may be logged yet.
  clock_.Advance(3s - 1ns);
  // Gives an early kill real time to show up before the checks.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls().size(), 1u);
  for (const std::string& line : log_.lines()) {
    EXPECT_EQ(line.find("qr_fbink_failed_or_cancelled"), std::string::npos) << line;
  }
  // The last nanosecond reaches the bound, so the timeout is logged.
  clock_.Advance(1ns);
  ASSERT_TRUE(log_.waitFor(
      "connection_display: qr_fbink_failed_or_cancelled stage=fbink_run reason=timeout"));
  EXPECT_FALSE(display_.close(Context::Background()));
  // The image is deleted after a killed drawing as well.
  EXPECT_FALSE(exists(image("add-code-1.png")));
}

TEST(ScheduleConnectionQRCodeTest, RequestAndReply) {
  NativeLayout layout;
  layout.Geometry.Width = 1072;
  layout.Geometry.Height = 1448;
  layout.Geometry.Size = 343;
  layout.Geometry.Y = -38;
  NativeLayout invalid = layout;
  invalid.Geometry.Size = 600;
  // The query-escaped compact JSON of the layout's geometry, keeping the negative Y.
  const std::string withLayout =
      "/api/device/"
      "draw-qr?image=add-code-12.png&layout=%7B%22w%22%3A1072%2C%22h%22%3A1448%2C%22size%22%3A343%"
      "2C%22y%22%"
      "3A-38%7D";

  struct Case {
    std::string name;
    std::string image;
    std::optional<NativeLayout> layout;
    base::Result<std::string> reply;
    std::string sent;  // empty: nothing may be sent
    std::string err;
  };
  const auto ok = base::Result<std::string>("{\"scheduled\":true}\n");
  std::vector<Case> cases = {
      {"scheduled", "add-code-12.png", layout, ok, withLayout, ""},
      {"without layout", "add-code-12.png", std::nullopt, ok,
       "/api/device/draw-qr?image=add-code-12.png", ""},
      {"bad name", "pairing.png", layout, ok, "", "invalid display image"},
      {"name with a path", "run/add-code-12.png", layout, ok, "", "invalid display image"},
      {"invalid layout", "add-code-12.png", invalid, ok, "", "invalid display layout"},
      {"not scheduled", "add-code-12.png", layout,
       base::Result<std::string>("{\"scheduled\":false}"), withLayout,
       "display schedule unconfirmed"},
      {"text instead of true", "add-code-12.png", layout,
       base::Result<std::string>("{\"scheduled\":\"true\"}"), withLayout,
       "display schedule unconfirmed"},
      {"not an object", "add-code-12.png", layout, base::Result<std::string>("[true]"), withLayout,
       "display schedule unconfirmed"},
      {"refused", "add-code-12.png", layout,
       base::Fail(Error::Text("device control refused or unconfirmed")), withLayout,
       "display schedule unconfirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sent;
    // Records every path sent. Cases with an empty sent field expect validation to fail before any
    // call is made.
    ControlCall send = [&](const Context&, const std::string& sessionFile,
                           const std::string& path) {
      EXPECT_EQ(sessionFile, "/run/session.json");
      sent.push_back(path);
      return c.reply;
    };
    Error err = ScheduleConnectionQRCode(Context::Background(), "/run/session.json", c.image,
                                         c.layout, send);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(sent, c.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.sent});
  }
}

// What the command sends is what the handler accepts.
TEST_F(DrawRequestTest, ScheduledRequestRoundTrips) {
  writePNG(image("add-code-77.png"), 343, 343);
  NativeLayout layout;
  layout.Geometry = geometry();
  // Feeds the path through decodeQuery into the handler and returns the handler's JSON body with a
  // trailing newline, as the control socket would.
  ControlCall send = [&](const Context&, const std::string& sessionFile, const std::string& path) {
    EXPECT_EQ(sessionFile, sessionFile_);
    ControlReply r = request(decodeQuery(path));
    return base::Result<std::string>(base::CompactJSON(r.Body) + "\n");
  };
  // An empty error means the handler's reply said scheduled was true.
  EXPECT_FALSE(ScheduleConnectionQRCode(Context::Background(), sessionFile_, "add-code-77.png",
                                        layout, send));
  clock_.Advance(1s);
  ASSERT_TRUE(log_.waitFor("connection_display: qr_fbink_ok"));
  EXPECT_FALSE(display_.close(Context::Background()));
  std::lock_guard lock(mu_);
  ASSERT_EQ(draws_.size(), 1u);
  EXPECT_EQ(draws_[0].second, geometry());
}

}  // namespace
}  // namespace inkrelay::display
