// The receiver with its control socket: stops through the socket, refusals on
// the LAN, and when a socket may start.

#include "receiver/device_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/paths.h"
#include "control/control_client.h"
#include "display/draw_request.h"
#include "net/client.h"
#include "receiver/server_fixture.h"

namespace inkrelay::receiver {
namespace {

using base::Context;
using base::Error;

// Runs a real server whose control socket lives under a path derived from the session ticket. The
// destructor closes any server a test left running.
class DeviceControlTest : public testing::ServerFixture {
 protected:
  // Kept on by default because only a receiver that keeps receiving starts a control socket.
  DeviceControlTest() { config.KeepReceiving = true; }
  ~DeviceControlTest() override {
    if (server) (void)server->Close(Context::Background());
  }

  // The session file's state field, or an empty string when it has none.
  std::string SessionState() {
    return base::ParseStrictJSON(testing::ReadFile(config.SessionFile))->value("state", "");
  }
};

TEST_F(DeviceControlTest, StopThroughTheSocketOnlyWhenNothingIsStaged) {
  ASSERT_TRUE(Started());
  const control::PairingControlPaths paths = control::pairingControlPath(Ticket());
  struct stat before {};
  // The socket's inode is recorded so a later start can be shown to reuse the same file.
  ASSERT_EQ(::lstat(paths.Socket.c_str(), &before), 0);
  EXPECT_TRUE(log.Has("connection_display: control_socket_ready"));

  // A staged upload makes the device stop refuse. The stop is then not pending, the state stays
  // ready, and uploads are still admitted.
  server->State().RecordUpload("", "book.epub");
  Error refused = control::RequestDeviceStop(Context::Background(), *env.FS, realClock, config.SessionFile);
  EXPECT_TRUE(refused.Is(control::kDeviceStopRefused)) << refused;
  EXPECT_FALSE(server->StopRequested().Pending());
  EXPECT_EQ(SessionState(), "ready");
  // beginOperation returns an empty Error when it admits an operation, and each admission is
  // balanced by endOperation.
  EXPECT_FALSE(server->beginOperation()) << "still admitting uploads";
  server->endOperation();

  // A second start keeps the running socket.
  EXPECT_FALSE(server->startPairingControl());
  struct stat again {};
  ASSERT_EQ(::lstat(paths.Socket.c_str(), &again), 0);
  // The same inode shows the second start neither removed nor recreated the socket.
  EXPECT_EQ(again.st_ino, before.st_ino);

  // Inside an admitted operation, the staged book is recorded as published, so nothing is staged
  // any more and the next stop is admitted.
  ASSERT_FALSE(server->beginOperation());
  server->State().RecordPublished("", 1, true);
  server->endOperation();
  // An admitted stop sets the stop request, logs the closed admission, and moves the session to
  // closing.
  EXPECT_FALSE(control::RequestDeviceStop(Context::Background(), *env.FS, realClock, config.SessionFile));
  EXPECT_TRUE(server->StopRequested().Pending());
  EXPECT_TRUE(log.Has("lifecycle stage=stop_admission outcome=closed"));
  EXPECT_EQ(SessionState(), "closing");

  EXPECT_FALSE(server->Close(Context::Background()));
  // symlink_status makes a dangling link under the control directory count as still present.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(paths.Dir)));
}

// Without KeepReceiving, no control directory is made. Once a stop is admitted, a later start
// fails with control unavailable and still creates nothing.
TEST_F(DeviceControlTest, NoSocketAfterAnAdmittedStop) {
  config.KeepReceiving = false;
  ASSERT_TRUE(Started());
  const std::string dir = control::pairingControlPath(Ticket()).Dir;
  EXPECT_FALSE(std::filesystem::exists(dir)) << "only a receiver that keeps receiving has one";
  ASSERT_FALSE(server->requestStop());
  EXPECT_EQ(server->startPairingControl().text(), "control unavailable");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Requests over TCP to the three device paths all get 403 device_local_only, even with a valid
// ticket and with or without an Origin header. This holds because Route hands these paths to the
// LAN handlers, which carry no socket marker, before any origin check.
TEST_F(DeviceControlTest, LANRequestsForDeviceRoutesAreLocalOnly) {
  ASSERT_TRUE(Started());
  const std::string loopback = server->SessionSnapshot().LoopbackURL;
  net::Client client({.Dial = net::TCPDialer(realClock)});
  for (const char* path : {"/api/device/stop", "/api/device/draw-qr?image=add-code-1.png",
                           "/api/device/adding-code"}) {
    for (const char* origin : {"", "https://elsewhere.example"}) {
      SCOPED_TRACE(std::string(path) + " from " + origin);
      net::ClientRequest request;
      request.Method = "POST";
      request.URL = loopback + path;
      request.Header.Set("Authorization", "Bearer " + Ticket());
      if (*origin != '\0') request.Header.Set("Origin", origin);
      auto reply = client.Do(Context::Background(), request);
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(reply->Status, 403);
      EXPECT_EQ(reply->Body, "{\"error\":\"device_local_only\"}\n");
    }
  }
  // None of those requests may have started a stop or changed the session.
  EXPECT_FALSE(server->StopRequested().Pending());
  EXPECT_EQ(SessionState(), "ready");
}

// The connection-display command's drawing request, through the real socket
// to the receiver's drawing scheduler.
TEST_F(DeviceControlTest, DrawingRequestReachesTheScheduler) {
  // The recorded drawing calls, one path and geometry each.
  std::mutex mu;
  std::vector<std::pair<std::string, std::optional<display::QRGeometry>>> draws;  // Guarded by mu.
  base::Signal drawn;
  // Stands in for the real QR drawing, recording each call and raising drawn.
  config.DrawQRCode = [&](const Context&, const std::string& path,
                          const std::optional<display::QRGeometry>& geometry) {
    {
      std::lock_guard lock(mu);
      draws.emplace_back(path, geometry);
    }
    drawn.Raise();
    return Error();
  };
  ASSERT_TRUE(Started());

  const std::string run = base::DirPath(config.SessionFile);
  display::NativeLayout layout;
  layout.Geometry = {1072, 1448, 343, -38};
  // Each control call goes through the real socket, which is located from the session file.
  display::ControlCall send = [&](const Context& ctx, const std::string& sessionFile,
                                  const std::string& path) {
    return control::requestDeviceControl(ctx, *env.FS, realClock, sessionFile, path);
  };
  // Images sit beside the session file and are scheduled by bare name; the server hands the
  // drawing function the full path.
  testing::WriteFile(run + "/add-code-7.png", "png");
  ASSERT_FALSE(display::ScheduleConnectionQRCode(Context::Background(), config.SessionFile,
                                                 "add-code-7.png", layout, send));
  // One drawing at a time: the second is refused while the first waits.
  testing::WriteFile(run + "/add-code-8.png", "png");
  EXPECT_EQ(display::ScheduleConnectionQRCode(Context::Background(), config.SessionFile,
                                              "add-code-8.png", std::nullopt, send)
                .text(),
            "display schedule unconfirmed");

  clock->Advance(std::chrono::seconds(1));  // the drawing waits a second for the dialog
  // The draw is awaited for up to ten seconds of real time once the fake clock has moved past the
  // dialog's wait.
  ASSERT_TRUE(drawn.Take(Context::WithTimeout(Context::Background(), std::chrono::seconds(10)).ctx));
  std::lock_guard lock(mu);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].first, run + "/add-code-7.png");
  // The geometry given to the scheduler reaches the drawing function unchanged.
  EXPECT_EQ(draws[0].second, layout.Geometry);
}

TEST_F(DeviceControlTest, PairingSnapshotFollowsTheAdvertisedAddress) {
  ASSERT_TRUE(Started());
  using Addresses = base::Result<std::vector<platform::IPBytes>>;
  const platform::IPBytes advertised{127, 0, 0, 1};
  const platform::IPBytes mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  struct Case {
    const char* name;
    Addresses addresses;
    bool available;
  } cases[] = {
      {"advertised address up", std::vector<platform::IPBytes>{{10, 0, 0, 9}, advertised}, true},
      {"as IPv4-mapped IPv6", std::vector<platform::IPBytes>{mapped}, true},
      {"address changed", std::vector<platform::IPBytes>{{10, 0, 0, 9}}, false},
      {"listing failed", base::Fail(Error::Text("list network interfaces: boom")), false},
  };
  for (const Case& c : cases) {
    // Injects the case's listing, including a failing one.
    auto snapshot = server->pairingSnapshotWithAddresses([&] { return c.addresses; });
    EXPECT_EQ(snapshot.Available, c.available) << c.name;
    if (c.available) {
      EXPECT_EQ(snapshot.Ticket, Ticket());
      EXPECT_EQ(snapshot.LocalURL, server->SessionSnapshot().LocalURL);
      // The idle deadline in the snapshot is the session's expiry.
      EXPECT_EQ(snapshot.IdleDeadline, server->ExpiryState().ExpiresAt);
    } else {
      EXPECT_TRUE(snapshot.Ticket.empty()) << c.name;
    }
  }
  // Once a stop is admitted, nothing is advertised any more.
  ASSERT_FALSE(server->requestStop());
  EXPECT_FALSE(server->pairingSnapshotWithAddresses([&] { return cases[0].addresses; }).Available);
}

TEST_F(DeviceControlTest, AddingCodeRefusals) {
  ASSERT_TRUE(Started());
  const std::string socket = control::pairingControlPath(Ticket()).Socket;
  net::Client client({.Dial = net::UnixDialer(socket, realClock)});
  // Posts to the adding-code route through the socket; the URL's host plays no part in choosing
  // the connection, which the dialer makes.
  auto post = [&](const std::string& token) {
    net::ClientRequest request;
    request.Method = "POST";
    request.URL = "http://zrq-control/api/device/adding-code";
    request.Header.Set("Authorization", "Bearer " + token);
    auto reply = client.Do(Context::Background(), request);
    EXPECT_TRUE(reply.has_value());
    // A missing reply becomes status 0 and an empty body, so the comparisons fail instead of
    // dereferencing nothing.
    return reply ? std::make_pair(reply->Status, reply->Body) : std::make_pair(0, std::string());
  };
  // No pairing attached: not ready.
  EXPECT_EQ(post(Ticket()), std::make_pair(503, std::string("{\"error\":\"pairing_not_ready\"}\n")));
  // The server is still discoverable here; only the pairing attachment is missing.
  EXPECT_TRUE(log.Has("connection_display: not_ready attached=false unavailable=false"));
  EXPECT_EQ(post("wrong-ticket-123").first, 403);
  // An expired session is refused here, while the stop still takes its ticket.
  clock->Advance(server->config().SessionTTL + std::chrono::seconds(1));
  EXPECT_EQ(post(Ticket()), std::make_pair(403, std::string("{\"error\":\"device_local_only\"}\n")));
  EXPECT_TRUE(log.Has("connection_display: local_auth_rejected"));
  EXPECT_FALSE(control::RequestDeviceStop(Context::Background(), *env.FS, realClock, config.SessionFile));
}

}  // namespace
}  // namespace inkrelay::receiver
