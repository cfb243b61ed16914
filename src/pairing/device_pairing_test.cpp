/*
 * Tests the pairing coordinator against a fake pairing service, a fake clock and a real temporary
 * directory. The fixture creates the device identity first, because opening refuses a missing one.
 * Its Snapshot and Status callbacks share mu_ with the test thread. Run executes on its own thread
 * so the test can advance the clock and watch the status words. Back-off is checked by advancing
 * the fake clock and counting its pending sleeps.
 */
#include "pairing/device_pairing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "pairing/identity.h"
#include "pairing/pairing_test_support.h"
#include "platform/filesystem.h"
#include "platform/random.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fakes.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::pairing {
namespace {

using base::Context;
using namespace std::chrono_literals;

// Epoch milliseconds, the unit used for invitation expiry.
int64_t millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class DevicePairingTest : public ::testing::Test {
 protected:
  // Creates the identity file that OpenDevicePairing needs, and keeps its ID so enrollment can be
  // checked against it.
  DevicePairingTest() {
    testsupport::FakeRandom random;
    auto identity = loadOrCreateDeviceIdentity(*fs_, random, *clock_, dir_ + "/identity.json", "");
    EXPECT_TRUE(identity.has_value());
    id_ = identity->ID;
  }
  // The Run thread is cancelled and joined before the pairing it uses is destroyed.
  ~DevicePairingTest() override {
    stop();
    pairing_.reset();
  }

  DevicePairingConfig config() {
    DevicePairingConfig c;
    c.Endpoint = service_.URL() + "/";
    c.IdentityFile = dir_ + "/identity.json";
    c.SequenceFile = dir_ + "/sequence.json";
    c.Name = "Libra 2";
    c.Model = "Kobo Libra 2";
    // available_ is read under mu_ so a test can change it. The ticket expires one hour after the
    // fake clock's current time.
    c.Snapshot = [this] {
      std::lock_guard lock(mu_);
      return PairingSnapshot{available_, false, "http://192.168.1.20:8181", "ticket_abcdefgh",
                             clock_->Now() + 1h};
    };
    c.Status = [this](std::string_view w) {
      std::lock_guard lock(mu_);
      words_.emplace_back(w);
    };
    c.Transport = testing::ServiceTransport(service_);
    c.Clock = clock_;
    c.Random = std::make_shared<platform::LinuxRandom>();
    c.FS = fs_;
    return c;
  }

  void open(DevicePairingConfig c) {
    auto opened = OpenDevicePairing(std::move(c));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    pairing_ = std::move(*opened);
  }
  void start() {
    auto c = Context::WithCancel(Context::Background());
    cancel_ = c.cancel;
    // Run's result is written to result_, which is read only after the thread is joined.
    thread_ = std::thread([this, ctx = c.ctx] { result_ = pairing_->Run(ctx); });
  }
  base::Error stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  std::vector<std::string> words() {
    std::lock_guard lock(mu_);
    return words_;
  }
  // Polls up to 2000 times at 5 ms intervals, about 10 s of real time, for at least count
  // occurrences of w.
  bool waitForWord(const std::string& w, size_t count = 1) {
    for (int i = 0; i < 2000; ++i) {
      auto all = words();
      if (static_cast<size_t>(std::count(all.begin(), all.end(), w)) >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  // Members are initialised in declaration order, so tmp_ exists before dir_ reads its path.
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  std::shared_ptr<platform::FileSystem> fs_ = std::make_shared<platform::LinuxFileSystem>();
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::string id_;
  tools::FakePairingService service_;
  std::mutex mu_;
  bool available_ = true;
  std::vector<std::string> words_;
  std::unique_ptr<DevicePairing> pairing_;
  std::function<void()> cancel_;
  std::thread thread_;
  base::Error result_;
};

// Equal paths are refused before any file is created. A missing identity gives the recovery error,
// and a missing FS or Transport is refused.
TEST_F(DevicePairingTest, EqualPathsAreRefusedBeforeAnyFile) {
  DevicePairingConfig c = config();
  c.SequenceFile = c.IdentityFile = dir_ + "/nothing.json";
  EXPECT_EQ(OpenDevicePairing(c).error().text(), "invalid pairing state paths");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nothing.json"));
  c.IdentityFile = dir_ + "/missing.json";
  c.SequenceFile = dir_ + "/sequence.json";
  EXPECT_EQ(OpenDevicePairing(c).error().text(),
            "pairing state unavailable; explicit recovery required");
  c = config();
  c.FS = nullptr;
  EXPECT_EQ(OpenDevicePairing(c).error().text(),
            "device pairing needs a transport, a file system, a random source and a clock");
  c = config();
  c.Transport = nullptr;
  EXPECT_EQ(OpenDevicePairing(c).error().text(),
            "device pairing needs a transport, a file system, a random source and a clock");
}

TEST_F(DevicePairingTest, EnrollsThenReportsAndStops) {
  open(config());
  // The trailing slash of the configured endpoint is gone, because Endpoint keeps only the scheme
  // and host.
  EXPECT_EQ(pairing_->Endpoint(), service_.URL());
  start();
  ASSERT_TRUE(waitForWord("online"));
  EXPECT_FALSE(stop());
  auto requests = service_.Requests();
  // Exactly three requests: the enrollment, one heartbeat, and the stop report sent when the run
  // is cancelled.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Target, "/api/pairing/device/enroll");
  EXPECT_EQ(requests[1].Target, "/api/pairing/device/heartbeat");
  EXPECT_EQ(requests[2].Target, "/api/pairing/device/stop");
  auto all = words();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(all.begin(), all.begin() + 3)),
            (std::vector<std::string>{"enrollment_attempt", "enrolled", "online"}));
  // The run closed the sequence: it can be opened again.
  pairing_.reset();
  open(config());
}

// 503, 408 and 429 are retried on the doubling schedule, while 403 and 400 end Run after one
// attempt. Enroll is replaced, so nothing reaches the service.
TEST_F(DevicePairingTest, EnrollmentBackOffAndRejection) {
  struct Case {
    int status;
    bool retried;
  } cases[] = {{503, true}, {408, true}, {429, true}, {403, false}, {400, false}};
  // The same fake clock serves every case, so AwaitSleeps gets a running total of sleeps across
  // cases.
  size_t sleeps = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::atomic<int> attempts{0};
    DevicePairingConfig cfg = config();
    cfg.Enroll = [&, status = c.status](const Context&, const PairingEnrollmentConfig& e) {
      EXPECT_EQ(e.Endpoint, service_.URL());
      EXPECT_EQ(e.DeviceID, id_);
      ++attempts;
      return base::Error::Api(status, "enrollment_http",
                              "enrollment HTTP status " + std::to_string(status));
    };
    open(cfg);
    start();
    auto waitFor = [](const std::function<bool()>& cond) {
      for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(2ms);
      return cond();
    };
    if (c.retried) {
      // Each wait: one second short of it, no new attempt; at it, one.
      for (int64_t wait : {5, 10, 20, 40, 60, 60}) {
        ASSERT_TRUE(clock_->AwaitSleeps(++sleeps)) << "no wait before the next attempt";
        int before = attempts;
        // Advance to one second short of the wait and give the Run thread 30 ms of real time; no
        // new attempt may happen yet.
        clock_->Advance(std::chrono::seconds(wait - 1));
        std::this_thread::sleep_for(30ms);
        ASSERT_EQ(attempts, before) << "woke early before the " << wait << " s wait ended";
        clock_->Advance(1s);
        ASSERT_TRUE(waitFor([&] { return attempts == before + 1; })) << wait;
      }
      // After the waits reach the 60 s cap, one more sleep starts; stop cancels it.
      ASSERT_TRUE(clock_->AwaitSleeps(++sleeps));  // the next wait, cut short
      EXPECT_FALSE(stop());
      auto all = words();
      EXPECT_EQ((std::vector<std::string>(all.begin(), all.begin() + 4)),
                (std::vector<std::string>{"enrollment_attempt",
                                          "enrollment_http_" + std::to_string(c.status),
                                          "enrollment_retry_wait", "enrollment_attempt"}));
    } else {
      // A rejected status ends Run by itself, so the thread is joined without cancelling.
      thread_.join();
      EXPECT_EQ(result_.text(), "device enrollment rejected; configuration or recovery required");
      EXPECT_EQ(words().back(), "enrollment_rejected");
      EXPECT_EQ(attempts, 1);
    }
    EXPECT_TRUE(service_.Requests().empty()) << "no reports without enrollment";
    pairing_.reset();
    cancel_ = nullptr;
    std::lock_guard lock(mu_);
    words_.clear();
  }
}

// Through the real transport: an enrollment that gets no answer within 5 s of
// the clock, then one refused with 503, are retried after 5 and 10 s.
TEST_F(DevicePairingTest, LateAndRefusedEnrollmentAreRetried) {
  // The first enrollment reply is held for 60 s, so it gets no answer within 5 s of the fake
  // clock. The second reply is a 503.
  service_.Script("enroll", {200, "{}", 60s});
  service_.Script("enroll", {503, "{}"});
  open(config());
  start();
  ASSERT_TRUE(testing::WaitForRequests(service_, 1));
  // The first 5 s ends the unanswered request and the second 5 s ends the first back-off. The 503
  // then leads to a 10 s wait before the third attempt succeeds.
  clock_->Advance(5s);
  ASSERT_TRUE(clock_->AwaitSleeps(1));
  clock_->Advance(5s);
  ASSERT_TRUE(clock_->AwaitSleeps(2));
  EXPECT_EQ(service_.Requests("enroll").size(), 2u);
  clock_->Advance(10s);
  ASSERT_TRUE(waitForWord("online"));
  EXPECT_FALSE(stop());
  auto all = words();
  EXPECT_EQ((std::vector<std::string>(all.begin(), all.begin() + 9)),
            (std::vector<std::string>{"enrollment_attempt", "enrollment_timeout",
                                      "enrollment_retry_wait", "enrollment_attempt",
                                      "enrollment_http_503", "enrollment_retry_wait",
                                      "enrollment_attempt", "enrolled", "online"}));
  EXPECT_EQ(service_.Requests("enroll").size(), 3u);
}

// Through the real transport: a proxy's long error page is judged by its
// status, so a 403 ends pairing at once instead of reading as a bad reply that
// is retried for ever.
TEST_F(DevicePairingTest, LongErrorPageIsJudgedByItsStatus) {
  // The 403 carries a body of over 8000 bytes, and the outcome must still follow the status.
  service_.Script("enroll", {403, "<html><body>" + std::string(8000, '.') + "</body></html>"});
  open(config());
  start();
  // Waits up to about 10 s for the three expected status words.
  for (int i = 0; i < 2000 && words().size() < 3; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(words(), (std::vector<std::string>{"enrollment_attempt", "enrollment_http_403",
                                               "enrollment_rejected"}));
  EXPECT_EQ(stop().text(), "device enrollment rejected; configuration or recovery required");
}

TEST_F(DevicePairingTest, UnavailableReceiverEndsQuietly) {
  // Snapshot reports the receiver as unavailable, so Run returns before any enrollment or report.
  available_ = false;
  open(config());
  start();
  thread_.join();
  EXPECT_FALSE(result_);
  EXPECT_EQ(words(), std::vector<std::string>{"receiver_unavailable"});
  EXPECT_TRUE(service_.Requests().empty());
}

TEST_F(DevicePairingTest, FreshInvitationForTheScreen) {
  // Before the reporter runs, a screen request fails at once.
  open(config());
  // The reporter is not running yet, so its RequestInvitation fails and FreshInvitation returns
  // without waiting.
  EXPECT_EQ(pairing_->FreshInvitation(Context::Background()).error().text(), "pairing not ready");

  const int64_t expires = millis(clock_->Now() + 10min);
  service_.Script("invitation",
               testing::JSONReply(200, testing::Invitation(expires, "654321")));
  start();
  ASSERT_TRUE(waitForWord("online"));
  // The real-time bounds only keep a failing test from hanging.
  auto got = pairing_->FreshInvitation(Context::WithTimeout(Context::Background(), 10s).ctx);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->ShortCode, "654321");
  EXPECT_EQ(got->Token, testing::kServiceToken);
  EXPECT_TRUE(got->ForDisplay);

  // A second request while one waits fails at once; the first ends when its
  // caller's deadline passes, and a late invitation exchange is unconfirmed.
  service_.Script("invitation", {200, "{}", 60s});
  const size_t asked = service_.Requests("invitation").size();
  std::thread first([&] {
    // The deadline is on the fake clock, so it passes only when the test advances it by 4 s.
    auto r = pairing_->FreshInvitation(clock_->WithTimeout(Context::Background(), 4s).ctx);
    EXPECT_EQ(r.error().text(), "pairing display timeout");
  });
  // Waits until the new invitation request reaches the service, which means the first caller
  // already holds displayMu_.
  for (int i = 0; i < 2000 && service_.Requests("invitation").size() == asked; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(pairing_->FreshInvitation(Context::Background()).error().text(), "pairing display busy");
  clock_->Advance(4s);
  first.join();
  // A further second lets the reporter's held request end on the fake clock, which the test sees
  // through the reporter's status words.
  clock_->Advance(1s);
  ASSERT_TRUE(waitForWord("invitation_unconfirmed"));
  EXPECT_TRUE(waitForWord("invitation_timeout"));

  // An invitation that expires within a second, or without a six-digit code.
  for (const auto& reply : {testing::Invitation(millis(clock_->Now() + 500ms)),
                            testing::Invitation(expires, "")}) {
    service_.Script("invitation", testing::JSONReply(200, reply));
    auto bad = pairing_->FreshInvitation(Context::WithTimeout(Context::Background(), 10s).ctx);
    EXPECT_EQ(bad.error().text(), "pairing invitation unavailable");
  }
  stop();
}

}  // namespace
}  // namespace inkrelay::pairing
