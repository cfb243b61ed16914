// The adding code end to end inside one process: a receiver with its control
// socket, pairing against the loopback service, and the command's preparation.

#include "app/connection_display.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "control/control_test_support.h"
#include "net/handler.h"
#include "pairing/device_pairing.h"
#include "pairing/identity.h"
#include "pairing/pairing_test_support.h"
#include "platform/random.h"
#include "receiver/server_fixture.h"
#include "testsupport/fake_clock.h"

namespace inkrelay::app {
namespace {

using base::Context;
using namespace std::chrono_literals;
namespace ptest = pairing::testing;

// Tests build every expiry from the clock's Now through this, and hand the preparation that same
// clock, so an expiry stays a fixed distance ahead however far the clock has been advanced; for
// example, Now plus 10 minutes is 600000 ms later.
int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The preparation's surroundings: no universal-display marker, so the fixed canvas.
ConnectionDisplayEnv PrepareEnv(platform::FileSystem& fs, platform::Random& random,
                                platform::Clock& clock) {
  // ReadCanvas stays empty: UniversalDisplay answers false, and the probe is asked only when the
  // marker exists.
  return {.FS = fs,
          .Random = random,
          .Clock = clock,
          .UniversalDisplay = [] { return false; },
          .ReadCanvas = {}};
}

// Width and height of a PNG file.
std::pair<int, int> pngSize(const std::string& path) {
  // A file under 24 bytes, or without "PNG" at offset 1 of the signature, gives {0, 0}, so a
  // missing or foreign image fails the size check instead of reading past the end.
  std::string bytes = receiver::testing::ReadFile(path);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  // Each byte is cast to uint8_t before the shift so that a char with its high bit set does not
  // sign-extend into the upper bits.
  auto be32 = [&](size_t at) {
    return (uint8_t(bytes[at]) << 24) | (uint8_t(bytes[at + 1]) << 16) |
           (uint8_t(bytes[at + 2]) << 8) | uint8_t(bytes[at + 3]);
  };
  // In the PNG format the IHDR chunk puts the width at offset 16 and the height at offset 20, both
  // as big-endian 32-bit values.
  return {int(be32(16)), int(be32(20))};
}

// One interface that is up, whose addresses a test changes as the Wi-Fi would.
class Interfaces final : public platform::InterfaceLister {
 public:
  // Builds a fresh one-interface list from the current addresses under the lock, so the receiver's
  // next listing sees a Set made on the test thread.
  base::Result<std::vector<platform::NetworkInterface>> List() override {
    std::lock_guard lock(mu_);
    platform::NetworkInterface wlan;
    wlan.Name = "wlan0";
    wlan.Up = true;
    wlan.Addresses = addresses_;
    return std::vector<platform::NetworkInterface>{wlan};
  }
  void Set(std::vector<platform::IPBytes> addresses) {
    std::lock_guard lock(mu_);
    addresses_ = std::move(addresses);
  }

 private:
  std::mutex mu_;
  // Starts on loopback so the advertised address sits on an up interface until a test moves it.
  std::vector<platform::IPBytes> addresses_{{127, 0, 0, 1}};  // Guarded by mu_.
};

// Runs a receiver from ServerFixture with pairing opened against the loopback service. The
// destructor cancels the pairing run and joins its thread, then closes the server, and drops
// pairing_ last because both the thread and the server's attached display refer to it.
class AddingCodeTest : public receiver::testing::ServerFixture {
 protected:
  AddingCodeTest() {
    env.Interfaces = interfaces_;
    config.KeepReceiving = true;
    config.Device = {"", "Kobo Libra 2", "Libra 2"};
    // The same path StartPairing gives the pairing's IdentityFile, so the receiver and the pairing
    // read one identity.
    config.DeviceIdentityFile = dir / "identity.json";
  }
  ~AddingCodeTest() override {
    if (cancel_) cancel_();
    if (run_.joinable()) run_.join();
    if (server) (void)server->Close(Context::Background());
    pairing_.reset();
  }

  // Opens pairing for the started server and runs it until online.
  void StartPairing() {
    pairing::DevicePairingConfig c;
    c.Endpoint = service_.URL();
    c.IdentityFile = dir / "identity.json";
    c.SequenceFile = dir / "sequence.json";
    c.Name = "Libra 2";
    c.Model = "Kobo Libra 2";
    c.Snapshot = [this] { return server->PairingSnapshot(); };
    // Called on the pairing's run thread; each status word is kept under mu_ for WaitForWord to
    // poll from the test thread.
    c.Status = [this](std::string_view w) {
      std::lock_guard lock(mu_);
      words_.emplace_back(w);
    };
    c.Transport = ptest::ServiceTransport(service_);
    c.Clock = clock;
    c.FS = env.FS;
    c.Random = env.Random;
    auto opened = pairing::OpenDevicePairing(c);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pairing_ = std::move(*opened);
    // Attaching must return no error; the receiver's adding-code route answers 503 until a pairing
    // display is attached.
    ASSERT_FALSE(server->AttachPairingDisplay(*pairing_));
    auto ctx = Context::WithCancel(Context::Background());
    cancel_ = ctx.cancel;
    // The pairing runs on its own thread until cancel_ is called, so the test thread stays free to
    // call Prepare.
    run_ = std::thread([this, ctx = ctx.ctx] { (void)pairing_->Run(ctx); });
    // Returns only after the service has seen two requests, which is how this fixture decides
    // pairing is up before any test calls Prepare.
    ASSERT_TRUE(ptest::WaitForRequests(service_, 2));
  }

  base::Result<display::ConnectionDisplay> Prepare(const std::string& image) {
    // Cleared first so that Step sees only the latest preparation's log.
    steps_.clear();
    return PrepareConnectionDisplayWithDiagnostics(
        Context::Background(), config.SessionFile, image,
        [this](const std::string& s) { steps_.push_back(s); },
        PrepareEnv(*env.FS, *env.Random, *clock));
  }
  // Polls up to 2000 times, 5 ms apart, roughly 10 s of wall time. It holds mu_ only while
  // searching, so the status callback is not held up during the sleep.
  bool WaitForWord(const std::string& w) {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (std::find(words_.begin(), words_.end(), w) != words_.end()) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool Step(const std::string& s) {
    // steps_ is not guarded, so read it only after Prepare has returned; in the async case that
    // means after get().
    return std::find(steps_.begin(), steps_.end(), s) != steps_.end();
  }
  std::string Image() { return dir / "run/add-code-1.png"; }

  tools::FakePairingService service_;
  std::unique_ptr<pairing::DevicePairing> pairing_;
  std::function<void()> cancel_;
  std::thread run_;
  std::mutex mu_;
  std::vector<std::string> words_;                                     // Guarded by mu_.
  std::shared_ptr<Interfaces> interfaces_ = std::make_shared<Interfaces>();
  std::vector<std::string> steps_;
};

TEST_F(AddingCodeTest, FreshCodeLaidOutAndWritten) {
  ASSERT_TRUE(Started());
  // Ten minutes ahead lies inside the accepted window of 5 s to 31 minutes.
  const int64_t expires = unixMillis(clock->Now() + 10min);
  service_.Script("invitation",
               ptest::JSONReply(200, ptest::Invitation(expires, "042917")));
  StartPairing();

  auto record = Prepare(Image());
  ASSERT_TRUE(record.has_value()) << ::testing::PrintToString(steps_);
  EXPECT_EQ(record->ShortCode, "042917");
  EXPECT_EQ(record->ExpiresAt, expires);
  EXPECT_EQ(record->PairURL,
            service_.URL() + "/pairing/#pair=" + ptest::kServiceToken);
  EXPECT_EQ(record->DeviceModel, "Kobo Libra 2");
  std::string id = server->SessionSnapshot().Device.ID;
  // DeviceShortID is the last four characters of the session's device ID.
  EXPECT_EQ(record->DeviceShortID, id.substr(id.size() - 4));
  EXPECT_EQ(record->ReceiverVersion, "1.2.3");
  ASSERT_TRUE(record->Layout.has_value());

  std::vector<std::string> want = {"begin", "session_read_ok", "unix_connect_begin",
                                   "unix_connect_ok", "http_connection_ready",
                                   "http_headers_written", "http_request_written",
                                   "http_first_response_byte", "local_http_200",
                                   "invitation_valid", "layout_w1264_h1680_qr403_y45_rows7_13_5",
                                   "qr_file_ready"};
  // "local_request_begin" comes before the dial.
  want.insert(want.begin() + 2, "local_request_begin");
  // The extra entry is the final "elapsed_ms_<n>", whose number depends on timing, so it is
  // checked by prefix alone.
  ASSERT_EQ(steps_.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(steps_.begin(), steps_.end() - 1), want);
  EXPECT_TRUE(steps_.back().starts_with("elapsed_ms_"));

  struct stat st {};
  ASSERT_EQ(::stat(Image().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // 403 by 403 matches the "qr403" in the layout step, since the image is written at exactly the
  // layout's QR size.
  EXPECT_EQ(pngSize(Image()), std::make_pair(403, 403));
  EXPECT_TRUE(log.Has("connection_display: response_ready"));
  // The invitation was asked for the screen, through the control socket.
  EXPECT_EQ(service_.Requests("invitation").size(), 1u);
}

TEST_F(AddingCodeTest, RouteRefusalsAndNotReady) {
  ASSERT_TRUE(Started());
  // Before pairing is attached the route is not ready.
  auto before = Prepare(Image());
  ASSERT_FALSE(before.has_value());
  EXPECT_TRUE(before.error().Is(kAddingCodeUnavailable));
  EXPECT_TRUE(Step("local_http_503") && Step("local_response_rejected"));
  EXPECT_TRUE(log.Has("connection_display: not_ready attached=false unavailable=false"));

  // Pairing attached, but the service never hands out an invitation: after
  // 4 s of the receiver's clock the route gives up.
  service_.Script("invitation", ptest::JSONReply(200, {{"accepted", false}}));
  StartPairing();
  // Prepare runs on another thread because the route waits on the receiver's clock. The 4 s
  // advance comes only after pairing reports invitation_unconfirmed, once the service has answered
  // without an invitation.
  auto late = std::async(std::launch::async, [this] { return Prepare(Image()); });
  ASSERT_TRUE(WaitForWord("invitation_unconfirmed"));
  clock->Advance(4s);
  auto refused = late.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Step("local_http_503"));
  EXPECT_TRUE(log.Has("connection_display: invitation_failed"));
  // A refused preparation writes no image.
  EXPECT_FALSE(std::filesystem::exists(Image()));

  // The advertised address is no longer on any interface that is up (the
  // Wi-Fi address changed): not ready, and the reporter goes offline.
  interfaces_->Set({platform::IPBytes{192, 168, 1, 20}});
  ASSERT_FALSE(Prepare(Image()).has_value());
  EXPECT_TRUE(log.Has("connection_display: not_ready attached=true unavailable=false"));
  clock->Advance(10s);
  ASSERT_TRUE(WaitForWord("offline"));
  EXPECT_FALSE(service_.Requests("stop").empty());
}

// The command's own checks of a reply, against a stand-in receiver route on a
// real control socket.
class ReplyCheckTest : public control::ControlTest {
 protected:
  void SetUp() override {
    control::ControlTest::SetUp();
    control::DeviceControlServer view = receiver_.View(ticket_, fs_);
    // The route answers with whatever status and body Answer last set. It reads them under mu_
    // because it runs on the socket's thread.
    view.AddingCode = [this](net::ResponseWriter& w, net::Request&, control::ConnectionMarker) {
      std::lock_guard lock(mu_);
      w.WriteHeader(status_);
      (void)w.Write(body_);
    };
    auto socket = control::PairingControlSocket::Start(view);
    ASSERT_TRUE(socket.has_value()) << socket.error();
    socket_ = std::move(*socket);
  }
  void TearDown() override {
    // The socket is closed before the base teardown; a test that closed it itself leaves socket_
    // null.
    if (socket_) (void)socket_->close(Context::Background());
    control::ControlTest::TearDown();
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // The step at which the preparation failed, or "" when it passed.
  std::string FailedStep(const std::string& image) {
    std::vector<std::string> steps;
    auto r = PrepareConnectionDisplayWithDiagnostics(
        Context::Background(), sessionFile_, image,
        [&](const std::string& s) { steps.push_back(s); }, PrepareEnv(fs_, random_, clock_));
    if (r.has_value()) return "";
    EXPECT_TRUE(r.error().Is(kAddingCodeUnavailable));
    // The last step is always "elapsed_ms_<n>", so the one before it is where the preparation
    // stopped. For example, [..., "short_code_invalid", "elapsed_ms_3"] gives
    // "short_code_invalid".
    return steps.size() >= 2 ? steps[steps.size() - 2] : "";
  }

  platform::LinuxFileSystem fs_;
  platform::LinuxRandom random_;
  testsupport::FakeClock clock_;
  control::FakeReceiver receiver_;
  std::unique_ptr<control::PairingControlSocket> socket_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

TEST_F(ReplyCheckTest, InvitationAndLinkChecks) {
  // The link check wants exactly 43 token characters; the case with 42 fails.
  const std::string token(43, 'a');
  const std::string good = "https://pair.example/pairing/#pair=" + token;
  struct Case {
    const char* name;
    std::string pairURL;
    std::string code;
    std::chrono::milliseconds ahead;
    const char* failedStep;  // "" when the reply passes
  } cases[] = {
      {"4 s ahead", good, "123456", 4s, "invitation_time_invalid"},
      {"6 s ahead", good, "123456", 6s, ""},
      {"31 minutes ahead", good, "123456", 31min, ""},
      {"32 minutes ahead", good, "123456", 32min, "invitation_time_invalid"},
      {"five digits", good, "12345", 10min, "short_code_invalid"},
      {"query", "https://pair.example/pairing/?x=1#pair=" + token, "123456", 10min,
       "pair_url_invalid"},
      {"http", "http://pair.example/pairing/#pair=" + token, "123456", 10min, "pair_url_invalid"},
      {"no final slash", "https://pair.example/pairing#pair=" + token, "123456", 10min,
       "pair_url_invalid"},
      {"42-character token", "https://pair.example/pairing/#pair=" + token.substr(1), "123456",
       10min, "pair_url_invalid"},
  };
  const std::string image = root_ + "/add-code-7.png";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    base::OrderedJson body = {{"pairUrl", k.pairURL}, {"shortCode", k.code},
                              {"expiresAt", unixMillis(clock_.Now() + k.ahead)}};
    Answer(200, base::CompactJSON(body));
    EXPECT_EQ(FailedStep(image), k.failedStep);
  }

  base::OrderedJson ok = {{"pairUrl", good}, {"shortCode", "123456"},
                          {"expiresAt", unixMillis(clock_.Now() + 10min)}};
  // A valid reply padded with 4097 spaces is rejected at decoding, as is a pairUrl of the wrong
  // type.
  Answer(200, base::CompactJSON(ok) + std::string(4097, ' '));
  EXPECT_EQ(FailedStep(image), "response_decode_failed");
  Answer(200, "{\"pairUrl\":1}");
  EXPECT_EQ(FailedStep(image), "response_decode_failed");
  Answer(503, "{\"error\":\"pairing_not_ready\"}");
  EXPECT_EQ(FailedStep(image), "local_response_rejected");

  // The image must not be the session file, nor empty; the session file is untouched.
  Answer(200, base::CompactJSON(ok));
  std::string session = receiver::testing::ReadFile(sessionFile_);
  // Both paths get through every check of the reply and fail only at the QR write; the session
  // file keeps its bytes.
  EXPECT_EQ(FailedStep(sessionFile_), "qr_write_failed");
  EXPECT_EQ(FailedStep(""), "qr_write_failed");
  EXPECT_EQ(receiver::testing::ReadFile(sessionFile_), session);

  // No receiver: the socket is gone.
  socket_->close(Context::Background());
  socket_.reset();
  // Checks run in order: with the socket gone the failure is at the connect, and with the session
  // file also gone it moves to the stat before it.
  EXPECT_EQ(FailedStep(image), "control_socket_unavailable");
  std::filesystem::remove(sessionFile_);
  EXPECT_EQ(FailedStep(image), "session_stat_failed");
}

}  // namespace
}  // namespace inkrelay::app
