/*
 * Tests the device control routes and the Unix-domain control socket that serves them.
 * ControlRoutesTest calls routeDeviceControl directly with a ResponseRecorder and a connection
 * marker, so refusals, busy handling and routing are checked without any socket. ControlSocketTest
 * starts a real PairingControlSocket under /tmp and drives it through the client calls
 * RequestDeviceStop and requestDeviceControl. FakeReceiver supplies the DeviceControlServer view
 * and counts stop asks, pending stops and log lines. Its address marks a connection that arrived
 * on its own socket, and ticket_, clock_ and sessionFile_ are inherited from ControlTest.
 */
#include "control/pairing_control_socket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/task.h"
#include "control/control_client.h"
#include "control/control_test_support.h"
#include "net/recorder.h"
#include "testsupport/fault_filesystem.h"

namespace inkrelay::control {
namespace {

using base::Context;
using base::Error;
using namespace std::chrono_literals;

// The expected directory and socket names are fixed for this ticket, so any change to how the name
// is derived from a ticket fails here; the socket is always the entry "s" inside the directory.
TEST(PairingControlPathTest, NamedFromTheTicketsDigestUnderTmp) {
  // The first twelve bytes of SHA-256("q1w2e3r4t5y6u7i8").
  PairingControlPaths paths = pairingControlPath("q1w2e3r4t5y6u7i8");
  EXPECT_EQ(paths.Dir, "/tmp/zrq-ctl-82ba701bc81ff9c8b06119e2");
  EXPECT_EQ(paths.Socket, "/tmp/zrq-ctl-82ba701bc81ff9c8b06119e2/s");
}

// The routes without a socket: requests as the control socket of `receiver_`
// would hand them over.
class ControlRoutesTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // The routes compare every request against this ticket.
    server_ = receiver_.View(ticket_, fs_);
  }

  // An authorized POST to path; tests spoil one part of it.
  net::Request request(const std::string& path) {
    // Every part a route checks starts at its accepted value: method POST, the control host both
    // as Request::Host and as the Host header, and a Bearer token carrying the fixture's full
    // ticket.
    net::Request r = *net::NewRequest("POST", path);
    r.Host = kControlHost;
    r.Header.Set("Host", kControlHost);
    r.Header.Set("Authorization", "Bearer " + ticket_);
    return r;
  }
  // marker stands for the connection the request came in on; nullptr means a connection that is
  // not a control socket.
  net::ResponseRecorder serve(net::Request& r, ConnectionMarker marker) {
    net::ResponseRecorder w;
    routeDeviceControl(w, r, marker, server_);
    return w;
  }

  platform::LinuxFileSystem fs_;
  FakeReceiver receiver_;
  DeviceControlServer server_;
};

// Each case spoils exactly one part of an otherwise accepted request. Every case must get the
// identical 403 body and headers, so the reply never tells which check failed.
TEST_F(ControlRoutesTest, EveryRefusalIsLocalOnly) {
  FakeReceiver other;
  struct Case {
    std::string name;
    std::function<void(net::Request&)> spoil;
    ConnectionMarker marker;
  };
  // Only this receiver's own address counts as its socket; `other` gives the marker of a different
  // receiver's socket, and nullptr gives a LAN connection.
  const ConnectionMarker mine = &receiver_;
  const std::vector<Case> cases = {
      {"GET", [](net::Request& r) { r.Method = "GET"; }, mine},
      {"lower-case post", [](net::Request& r) { r.Method = "post"; }, mine},
      {"other host", [](net::Request& r) { r.Host = "localhost"; }, mine},
      {"host with port", [](net::Request& r) { r.Host = "zrq-control:80"; }, mine},
      {"opaque origin", [](net::Request& r) { r.Header.Set("Origin", "null"); }, mine},
      {"local origin", [](net::Request& r) { r.Header.Set("Origin", "http://127.0.0.1:8181"); },
       mine},
      {"fetch site", [](net::Request& r) { r.Header.Set("Sec-Fetch-Site", "same-origin"); }, mine},
      {"fetch site none", [](net::Request& r) { r.Header.Set("Sec-Fetch-Site", "none"); }, mine},
      {"no token", [](net::Request& r) { r.Header.Del("Authorization"); }, mine},
      {"other ticket",
       [](net::Request& r) { r.Header.Set("Authorization", "Bearer AAAAAAAAAAAAAAAA"); }, mine},
      {"bare ticket", [this](net::Request& r) { r.Header.Set("Authorization", ticket_); }, mine},
      {"lower-case scheme",
       [this](net::Request& r) { r.Header.Set("Authorization", "bearer " + ticket_); }, mine},
      {"ticket prefix",
       [this](net::Request& r) {
         // Keeps only the first fifteen characters, so a prefix of the ticket must not be
         // accepted.
         r.Header.Set("Authorization", "Bearer " + ticket_.substr(0, 15));
       },
       mine},
      {"LAN listener", [](net::Request&) {}, nullptr},
      {"another server's socket", [](net::Request&) {}, &other},
  };
  for (const char* path : {"/api/device/stop"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + ": " + c.name);
      net::Request r = request(std::string(path) + "?image=add-code-1.png");
      c.spoil(r);
      net::ResponseRecorder w = serve(r, c.marker);
      EXPECT_EQ(w.Status, 403);
      EXPECT_EQ(w.Body, "{\"error\":\"device_local_only\"}\n");
      EXPECT_EQ(w.HeaderMap.Get("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(w.HeaderMap.Get("Cache-Control"), "no-store");
      EXPECT_EQ(w.HeaderMap.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // No refused request reached the receiver: it was never asked to stop and no stop is pending.
  EXPECT_EQ(receiver_.StopAsks, 0);
  EXPECT_FALSE(receiver_.StopRequested.Pending());

  // The unspoilt request passes (an empty Origin counts as none).
  net::Request good = request("/api/device/stop");
  // An Origin header that is present but empty passes, unlike the literal "null" case above, which
  // is refused.
  good.Header.Set("Origin", "");
  EXPECT_EQ(serve(good, mine).Status, 200);
}

// While busy, the stop gets 409 with the receiver's own busy message, and nothing is signalled or
// logged as admitted. Once idle, the same request gets 200, raises StopRequested and logs the
// admission.
TEST_F(ControlRoutesTest, StopIsRefusedWhileBusyAndAdmittedWhenIdle) {
  receiver_.Busy = true;
  net::Request busy = request("/api/device/stop");
  net::ResponseRecorder refused = serve(busy, &receiver_);
  EXPECT_EQ(refused.Status, 409);
  EXPECT_EQ(refused.Body, std::string("{\"error\":\"receiver_busy\",\"message\":\"") +
                              FakeReceiver::kBusyMessage + "\"}\n");
  EXPECT_FALSE(receiver_.StopRequested.Pending());
  EXPECT_FALSE(receiver_.Logged("stop_admission outcome=closed"));

  receiver_.Busy = false;
  net::Request idle = request("/api/device/stop");
  net::ResponseRecorder admitted = serve(idle, &receiver_);
  EXPECT_EQ(admitted.Status, 200);
  EXPECT_EQ(admitted.Body, "{\"stopping\":true}\n");
  EXPECT_TRUE(receiver_.StopRequested.Pending());
  EXPECT_TRUE(receiver_.Logged(" lifecycle stage=stop_admission outcome=closed"));
}

// Dispatch matches the exact path and ignores the method (GET here), and it passes the connection
// marker through to the feature handler.
TEST_F(ControlRoutesTest, RouteTableMatchesExactPathsWhateverTheMethod) {
  std::vector<std::string> called;
  auto feature = [&called](std::string name) {
    return [&called, name](net::ResponseWriter& w, net::Request&, ConnectionMarker marker) {
      called.push_back(name + (marker != nullptr ? " marked" : ""));
      w.WriteHeader(204);
    };
  };
  server_.UpdateHealth = feature("update-health");
  server_.UpdateActivate = feature("update-activate");
  server_.AddingCode = feature("adding-code");
  for (const char* path :
       {"/api/device/update-health", "/api/device/update-activate", "/api/device/adding-code"}) {
    net::Request r = request(path);
    r.Method = "GET";
    EXPECT_EQ(serve(r, &receiver_).Status, 204) << path;
  }
  EXPECT_EQ(called, (std::vector<std::string>{"update-health marked", "update-activate marked",
                                              "adding-code marked"}));

  // With its handler unset, adding-code falls to the same plain 404 as a path with a trailing
  // slash, a prefix, or an unknown path.
  server_.AddingCode = nullptr;
  for (const char* path :
       {"/api/device/stop/", "/api/device", "/health", "/api/device/adding-code"}) {
    SCOPED_TRACE(path);
    net::Request r = request(path);
    net::ResponseRecorder w = serve(r, &receiver_);
    EXPECT_EQ(w.Status, 404);
    EXPECT_EQ(w.Body, "404 page not found\n");
  }
  EXPECT_EQ(receiver_.StopAsks, 0);
}

// The socket itself, under /tmp as on the device.
class ControlSocketTest : public ControlTest {
 protected:
  // Takes the filesystem as a parameter so tests can pass a fault-injecting one.
  base::Result<std::unique_ptr<PairingControlSocket>> start(platform::FileSystem& fs) {
    return PairingControlSocket::Start(receiver_.View(ticket_, fs));
  }
  // Returns whatever close reports under a context that expires after budget; an empty Error means
  // close finished in time.
  static Error closeWithin(PairingControlSocket& socket, std::chrono::nanoseconds budget) {
    auto ctx = Context::WithTimeout(Context::Background(), budget);
    return socket.close(ctx.ctx);
  }

  platform::LinuxFileSystem fs_;
  FakeReceiver receiver_;
};

// The socket directory must be 0700 and the socket 0600. A stop request over the socket succeeds,
// and close then removes the directory. A second close still succeeds, and later stop requests are
// refused.
TEST_F(ControlSocketTest, ServesThePrivateSocketUntilClosed) {
  auto socket = start(fs_);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  const PairingControlPaths paths = pairingControlPath(ticket_);
  EXPECT_EQ((*socket)->Paths().Socket, paths.Socket);
  struct stat dir {
  }, sock{};
  ASSERT_EQ(::lstat(paths.Dir.c_str(), &dir), 0);
  ASSERT_EQ(::lstat(paths.Socket.c_str(), &sock), 0);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 07777, 0600u);
  EXPECT_TRUE(receiver_.Logged("connection_display: control_socket_ready"));

  EXPECT_FALSE(RequestDeviceStop(Context::Background(), fs_, clock_, sessionFile_));
  EXPECT_TRUE(receiver_.StopRequested.Pending());

  EXPECT_FALSE(closeWithin(**socket, 5s));
  // symlink_status inspects the path itself, so even a dangling link left behind would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths.Dir)));
  EXPECT_FALSE(receiver_.Logged("control_serve_failed"));
  EXPECT_FALSE(closeWithin(**socket, 5s));  // A repeated close finds nothing left to do.
  EXPECT_TRUE(RequestDeviceStop(Context::Background(), fs_, clock_, sessionFile_).Is(kDeviceStopRefused));
}

// A directory already at the control path makes Start fail even though its mode is 0700, and Start
// leaves its contents untouched.
TEST_F(ControlSocketTest, ExistingDirectoryIsNeitherUsedNorRemoved) {
  const PairingControlPaths paths = pairingControlPath(ticket_);
  ASSERT_EQ(::mkdir(paths.Dir.c_str(), 0700), 0);
  writeFile(paths.Dir + "/keep", "x");
  auto socket = start(fs_);
  ASSERT_FALSE(socket.has_value());
  EXPECT_TRUE(socket.error().Is(kControlDirectoryUnavailable));
  EXPECT_EQ(socket.error().text(), "control directory unavailable");
  EXPECT_TRUE(std::filesystem::exists(paths.Dir + "/keep"));
  EXPECT_FALSE(std::filesystem::exists(paths.Socket));
}

// FaultFileSystem fails the first call of the named operation. Each failure maps to its own
// sentinel. When chmod fails, mkdir had already succeeded, so Start must remove the directory it
// made.
TEST_F(ControlSocketTest, FailedStartLeavesNothingBehind) {
  struct Case {
    const char* failing;
    const base::Sentinel& expected;
  };
  for (const Case& c : {Case{"mkdir", kControlDirectoryUnavailable},
                        Case{"chmod", kControlPermissionsUnavailable}}) {
    SCOPED_TRACE(c.failing);
    testsupport::FaultFileSystem faulty(fs_);
    faulty.FailNth(c.failing, 1);
    auto socket = start(faulty);
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().text(), c.expected.text);
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(pairingControlPath(ticket_).Dir)));
  }
}

// The handler blocks for up to 30s on its request context, yet close has only 1s. It passes only
// if close cancels the context of requests in flight.
TEST_F(ControlSocketTest, CloseEndsRequestsThatWait) {
  FakeReceiver& receiver = receiver_;
  DeviceControlServer view = receiver.View(ticket_, fs_);
  base::Signal entered;
  std::atomic<bool> sawCancel = false;
  view.AddingCode = [&](net::ResponseWriter& w, net::Request& r, ConnectionMarker) {
    entered.Raise();
    r.Context.WaitFor(30s);
    sawCancel = r.Context.Err().Is(base::kCanceled);
    w.WriteHeader(503);
  };
  auto socket = PairingControlSocket::Start(view);
  ASSERT_TRUE(socket.has_value()) << socket.error();

  base::Task caller([this] {
    (void)requestDeviceControl(Context::Background(), fs_, clock_, sessionFile_, "/api/device/adding-code");
  });
  // Waits until the handler is running, so close meets a request in flight rather than an idle
  // socket.
  ASSERT_TRUE(entered.Take(Context::WithTimeout(Context::Background(), 10s).ctx));
  // Without the socket's own cancellation the graceful shutdown would wait
  // out the handler and miss this budget.
  EXPECT_FALSE(closeWithin(**socket, 1s));
  EXPECT_TRUE(sawCancel);
}

}  // namespace
}  // namespace inkrelay::control
