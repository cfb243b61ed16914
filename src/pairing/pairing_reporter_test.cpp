/*
 * Tests enrollment, snapshot validation, the reporter's loop and the diagnostic words, all against
 * a fake pairing service and a fake clock. The ReporterTest fixture runs one reporter on its own
 * thread. It steps the fake clock only once the loop has gone to sleep, so each advance starts
 * exactly one round, and it checks the recorded requests and the status words in the order they
 * arrived. Invitations and words reach the test through callbacks that run on the reporter's
 * thread, so every read of them takes the fixture's mutex.
 */
#include "pairing/pairing_reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "pairing/pairing_test_support.h"
#include "platform/clock.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fakes.h"
#include "platform/random.h"

namespace inkrelay::pairing {
namespace {

using base::Context;
using base::OrderedJson;
using namespace std::chrono_literals;

constexpr char kID[] = "device_0123456789abcdef";                       // 23
// The secret is also the bearer token expected in every request's Authorization header.
constexpr char kSecret[] = "secret_0123456789abcdefghijklmnopqrstuvwxyz";  // 43
// Fifteen URL-safe characters, inside the 12 to 128 that validPairingSnapshot accepts, so every
// snapshot built with it is advertisable when its URL is.
constexpr char kTicket[] = "ticket_abcdefgh";

// Milliseconds since the epoch, the unit of expiresAt in request bodies and of
// PairingInvitation::ExpiresAt.
int64_t millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A body that fails strict parsing fails the current test and yields an empty value, so the
// caller's comparisons fail instead of dereferencing nothing.
OrderedJson body(const tools::RecordedRequest& r) {
  auto v = base::ParseStrictJSON(r.Body);
  EXPECT_TRUE(v.has_value()) << r.Body;
  return v ? *v : OrderedJson();
}

// Empty when the body has no sessionId, as in a stop report, which carries only deviceId and
// sequence.
std::string sessionOf(const tools::RecordedRequest& r) {
  OrderedJson v = body(r);
  return v.contains("sessionId") ? v["sessionId"].get<std::string>() : "";
}

// An error page as a proxy in front of the service sends, longer than any reply
// the device reads.
const std::string kProxyPage =
    "<!DOCTYPE html><html><body>" + std::string(5000, '.') + "</body></html>";

// One accepted enrollment pins the exact request; each scripted refusal then maps to its status
// word.
TEST(EnrollPairingDeviceTest, RequestAndStrictReplies) {
  tools::FakePairingService service;
  PairingEnrollmentConfig config{service.URL() + "/", kID, kSecret, "Libra 2", "Kobo Libra 2",
                                 false, testing::ServiceTransport(service),
                                 std::make_shared<testsupport::FakeClock>()};
  // An empty error means success.
  ASSERT_FALSE(EnrollPairingDevice(Context::Background(), config));
  auto requests = service.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Target, "/api/pairing/device/enroll");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), std::string("Bearer ") + kSecret);
  // Compared as text, so the member order deviceId, name, model matters as well as the content.
  EXPECT_EQ(requests[0].Body,
            std::string(R"({"deviceId":")") + kID + R"(","name":"Libra 2","model":"Kobo Libra 2"})");

  // The oversized case is well-formed JSON past 4100 bytes and still counts as invalid, so a 200
  // reply is read only up to a bound; non-200 pages that are longer still are classified by their
  // status alone.
  struct Case {
    const char* name;
    tools::Reply reply;
    const char* diagnostic;
  } cases[] = {
      {"refused", {503, "{}"}, "enrollment_http_503"},
      {"redirect counts as its status", {302, ""}, "enrollment_http_302"},
      {"another device", testing::JSONReply(200, {{"enrolled", true}, {"deviceId", "other"}}),
       "enrollment_response_invalid"},
      {"not enrolled", testing::JSONReply(200, {{"enrolled", false}, {"deviceId", kID}}),
       "enrollment_response_invalid"},
      {"wrong type", testing::JSONReply(200, {{"enrolled", "yes"}, {"deviceId", kID}}),
       "enrollment_response_invalid"},
      {"malformed", {200, "{\"enrolled\":true,"}, "enrollment_response_invalid"},
      {"oversized", {200, "{\"enrolled\":true,\"deviceId\":\"" + std::string(kID) + "\",\"x\":\"" +
                              std::string(4100, 'x') + "\"}"},
       "enrollment_response_invalid"},
      {"dropped connection", {.Close = true}, "enrollment_transport_other"},
      // A long page is judged by its status, never read as a bad reply.
      {"forbidden by a proxy", {403, kProxyPage}, "enrollment_http_403"},
      {"unavailable behind a proxy", {503, kProxyPage}, "enrollment_http_503"},
  };
  // The config is the same for every case, so each case differs only in the reply scripted for the
  // next enrollment.
  for (const Case& c : cases) {
    service.Script("enroll", c.reply);
    base::Error err = EnrollPairingDevice(Context::Background(), config);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(pairingEnrollmentDiagnostic(err), c.diagnostic) << c.name << ": " << err;
  }
  service.Script("enroll", {503, "{}"});
  // The error text carries the status in the header's format, while the diagnostic word carries it
  // as enrollment_http_503.
  EXPECT_EQ(EnrollPairingDevice(Context::Background(), config).text(), "enrollment HTTP status 503");
}

// Each case fails a check made before any request: a path, query or fragment on the endpoint,
// plain HTTP, or a name that is over 80 characters, contains a tab, or is empty. The localhost
// case shows that AllowLoopbackHTTP covers only an IP literal, not a host name.
TEST(EnrollPairingDeviceTest, RefusesBadConfigurationBeforeSending) {
  tools::FakePairingService service;
  const std::string e = service.URL();
  // Keeps the leading colon: for a URL ending ":8443" this gives ":8443", ready to append to
  // another host.
  const std::string port = e.substr(e.rfind(':'));
  struct Case {
    std::string endpoint;
    bool allowHTTP;
    std::string name;
    const char* error;
  } cases[] = {
      {e + "/api", false, "Libra", "invalid enrollment endpoint"},
      {e + "/?x=1", false, "Libra", "invalid enrollment endpoint"},
      {e + "/#top", false, "Libra", "invalid enrollment endpoint"},
      {"http://127.0.0.1" + port, false, "Libra", "enrollment endpoint requires HTTPS"},
      {"http://localhost" + port, true, "Libra", "enrollment endpoint requires HTTPS"},
      {e, false, std::string(81, 'n'), "invalid enrollment identity"},
      {e, false, "Li\tbra", "invalid enrollment identity"},
      {e, false, "", "invalid enrollment identity"},
  };
  for (const Case& c : cases) {
    PairingEnrollmentConfig config{c.endpoint, kID, kSecret, c.name, "Kobo", c.allowHTTP,
                                   testing::ServiceTransport(service),
                                 std::make_shared<testsupport::FakeClock>()};
    EXPECT_EQ(EnrollPairingDevice(Context::Background(), config).text(), c.error) << c.endpoint;
  }
  // Nothing reached the service, so every refusal above came before the transport was used.
  EXPECT_TRUE(service.Requests().empty());
  // Eighty characters are fine, counted as characters rather than bytes.
  std::string eighty;
  // Eighty three-byte UTF-8 characters, 240 bytes, are accepted while 81 single-byte ones are
  // refused, so the limit counts code points.
  for (int i = 0; i < 80; ++i) eighty += "书";
  PairingEnrollmentConfig config{e, kID, kSecret, eighty, "Kobo", false, testing::ServiceTransport(service),
                                 std::make_shared<testsupport::FakeClock>()};
  EXPECT_FALSE(EnrollPairingDevice(Context::Background(), config));
  // Plain HTTP to a loopback literal is allowed when asked for; nothing listens
  // there for plain HTTP, so the failure is the transport's.
  config.Endpoint = "http://127.0.0.1:9";
  config.AllowLoopbackHTTP = true;
  // The failure comes from the connection, not from the scheme check, which shows the loopback
  // literal passed validation.
  EXPECT_EQ(pairingEnrollmentDiagnostic(EnrollPairingDevice(Context::Background(), config)),
            "enrollment_network_io_failed");
}

TEST(ValidPairingSnapshotTest, OnlyPrivateIPv4URLs) {
  struct Case {
    const char* url;
    const char* ticket;
    bool valid;
  } cases[] = {
      {"http://192.168.1.20:8181", kTicket, true},
      {"http://10.0.0.2:8181/", kTicket, true},
      {"http://172.16.4.1:8181", kTicket, true},
      {"http://127.0.0.1:8181", kTicket, true},
      {"http://[::ffff:192.168.1.20]:8181", kTicket, true},
      {"http://172.32.4.1:8181", kTicket, false},
      {"http://8.8.8.8:8181", kTicket, false},
      {"http://[fe80::1]:8181", kTicket, false},
      {"https://192.168.1.20:8181", kTicket, false},
      {"http://kobo.local:8181", kTicket, false},
      {"http://192.168.1.20:8181/page", kTicket, false},
      {"http://192.168.1.20:8181/?a=1", kTicket, false},
      {"http://192.168.1.20:8181", "short", false},
      {"http://192.168.1.20:8181", "has space in it", false},
  };
  for (const Case& c : cases) {
    // Available is set; a snapshot that is not available carries nothing else to check.
    PairingSnapshot s{.Available = true, .Active = false, .LocalURL = c.url, .Ticket = c.ticket, .IdleDeadline = {}};
    EXPECT_EQ(validPairingSnapshot(s), c.valid) << c.url << " " << c.ticket;
  }
}

// A reporter on a fake clock against the fake service, with the snapshot and
// the sequence under the test's control.
class ReporterTest : public ::testing::Test {
 protected:
  // Advertisable, with an idle deadline an hour ahead, so the first heartbeats are bounded by
  // their own 60 s and not by the deadline.
  ReporterTest() {
    snapshot_ = PairingSnapshot{true, false, "http://192.168.1.20:8181", kTicket,
                                clock_->Now() + 1h};
  }
  // Stopping here also cancels and joins after an assertion returns early; destroying a joinable
  // std::thread would call std::terminate.
  ~ReporterTest() override { stop(); }

  // The callbacks run on the reporter's thread, so those that touch shared vectors take mu_.
  PairingReporterConfig config() {
    PairingReporterConfig c;
    c.Endpoint = service_.URL();
    c.DeviceID = kID;
    c.Secret = kSecret;
    c.Snapshot = [this] {
      std::lock_guard lock(mu_);
      return snapshot_;
    };
    // The counter starts at 40, so the first request carries 41. The failure text is the one
    // pairingReportDiagnostic maps to "<kind>_sequence_unavailable".
    c.NextSequence = [this]() -> base::Result<uint64_t> {
      if (!sequenceWorks_) return base::Fail(base::Error::Text("pairing sequence unavailable"));
      return ++sequence_;
    };
    // Invitation is left unset, since it is optional; only the details are recorded.
    c.InvitationDetails = [this](const PairingInvitation& i) {
      std::lock_guard lock(mu_);
      invitations_.push_back(i);
    };
    c.Status = [this](std::string_view w) {
      std::lock_guard lock(mu_);
      words_.emplace_back(w);
    };
    c.Transport = testing::ServiceTransport(service_);
    c.Clock = clock_;
    c.Random = std::make_shared<testsupport::FakeRandom>();
    return c;
  }

  // Run gets a cancellable context; result_ is written by the run thread and read only after
  // stop() joins it.
  void start() {
    auto made = NewPairingReporter(config());
    ASSERT_TRUE(made.has_value()) << made.error();
    reporter_ = std::move(*made);
    auto c = Context::WithCancel(Context::Background());
    cancel_ = c.cancel;
    thread_ = std::thread([this, ctx = c.ctx] { result_ = reporter_->Run(ctx); });
  }
  // Safe to repeat: cancel_ is empty until start has run, and the join happens only while the
  // thread is joinable. The result is empty when the run ended by cancellation.
  base::Error stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  void setSnapshot(PairingSnapshot s) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(s);
  }
  std::vector<std::string> words() {
    std::lock_guard lock(mu_);
    return words_;
  }
  size_t invitationCount() {
    std::lock_guard lock(mu_);
    return invitations_.size();
  }
  // Polls up to 2000 times at 5 ms, about 10 s of real time, and counts repeats, so
  // waitForWord("online", 3) waits for the third one.
  bool waitForWord(const std::string& w, size_t count = 1) {
    for (int i = 0; i < 2000; ++i) {
      auto all = words();
      if (static_cast<size_t>(std::count(all.begin(), all.end(), w)) >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Waits until the current round has gone to sleep (each round ends with one
  // sleep), so that moving the clock cuts no exchange short, then moves it by d.
  void advanceAsleep(std::chrono::nanoseconds d) {
    // sleeps_ counts the sleeps the reporter has begun. Waiting for the next one before advancing
    // keeps one advance per round.
    ASSERT_TRUE(clock_->AwaitSleeps(++sleeps_)) << "the reporter did not go to sleep";
    clock_->Advance(d);
  }
  // Moves the clock one report interval on and waits for the round's requests.
  void tick(size_t requestsAfter) {
    advanceAsleep(10s);
    ASSERT_TRUE(testing::WaitForRequests(service_, requestsAfter));
  }
  // Asks for an invitation once the current round sleeps; it wakes the next round.
  bool requestInvitation() {
    // Waiting for the sleep makes the signal wake a sleeping round instead of landing before it.
    // The woken round uses up that sleep's count.
    if (!clock_->AwaitSleeps(++sleeps_)) return false;
    return reporter_->RequestInvitation();
  }

  tools::FakePairingService service_;
  std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  std::mutex mu_;
  PairingSnapshot snapshot_;
  // Atomic because NextSequence reads them on the reporter's thread.
  std::atomic<bool> sequenceWorks_{true};
  std::atomic<uint64_t> sequence_{40};
  std::vector<PairingInvitation> invitations_;
  std::vector<std::string> words_;
  std::unique_ptr<PairingReporter> reporter_;
  std::function<void()> cancel_;
  std::thread thread_;
  base::Error result_;
  // Touched only by the test thread.
  size_t sleeps_ = 0;
};

// Trace: heartbeat 1 at start, heartbeat 2 after the tick, heartbeat 3 and then the invitation in
// the woken round, and the stop report after cancellation, which gives sequences 41 to 45.
TEST_F(ReporterTest, HeartbeatsInvitationAndStop) {
  start();
  ASSERT_TRUE(testing::WaitForRequests(service_, 1));
  tick(2);
  // A second Run returns at once with an error, even on a context that never ends.
  EXPECT_FALSE(reporter_->Run(Context::Background()).text().empty());  // already running

  ASSERT_TRUE(requestInvitation());
  ASSERT_TRUE(testing::WaitForRequests(service_, 4));  // a heartbeat, then the invitation
  // The details callback may run after the service has recorded the request, so poll for it.
  for (int i = 0; i < 1000 && invitationCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(stop());
  // The stop report goes out once the run is cancelled, so the fifth request is awaited only after
  // stop().
  ASSERT_TRUE(testing::WaitForRequests(service_, 5));

  auto requests = service_.Requests();
  std::vector<std::string> paths;
  for (auto& r : requests) paths.push_back(r.Target);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "/api/pairing/device/heartbeat", "/api/pairing/device/heartbeat",
                       "/api/pairing/device/heartbeat", "/api/pairing/device/invitation",
                       "/api/pairing/device/stop"}));
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Method, "POST");
    EXPECT_EQ(requests[i].Header("Authorization"), std::string("Bearer ") + kSecret);
    EXPECT_EQ(requests[i].Header("Content-Type"), "application/json");
    // The index is 0-based, so request i carries 41 + i.
    EXPECT_EQ(body(requests[i])["sequence"], 41 + i) << "one fresh number per request";
  }
  // The first heartbeat, member by member and in order.
  OrderedJson first = body(requests[0]);
  std::string session = first["sessionId"];
  // The session id is 24 characters long.
  EXPECT_EQ(session.size(), 24u);
  OrderedJson want = {{"pairingMaxAgeSeconds", 1800}, {"deviceId", kID},
                      {"sequence", 41},              {"sessionId", session},
                      {"localUrl", "http://192.168.1.20:8181"}, {"ticket", kTicket},
                      {"expiresAt", millis(testsupport::FakeClock().Now() + 60s)}};
  EXPECT_EQ(requests[0].Body, base::CompactJSON(want));
  // An invitation names the heartbeat's session; the stop report that follows names none.
  EXPECT_EQ(body(requests[3]), (OrderedJson{{"deviceId", kID}, {"sequence", 44},
                                           {"sessionId", session}}));
  EXPECT_EQ(body(requests[4]), (OrderedJson{{"deviceId", kID}, {"sequence", 45}}));
  EXPECT_EQ(words(), (std::vector<std::string>{"online", "online", "online", "offline"}));
  std::lock_guard lock(mu_);
  ASSERT_EQ(invitations_.size(), 1u);
  EXPECT_EQ(invitations_[0].Token, testing::kServiceToken);
  EXPECT_EQ(invitations_[0].ShortCode, "123456");
  EXPECT_TRUE(invitations_[0].ForDisplay);
}

// Trace: heartbeat 1; the woken round sends heartbeat 2 and then the invitation; the tick sends
// heartbeat 4, whose reply carries the second code.
TEST_F(ReporterTest, InvitationFromRequestIsForDisplayAndHeartbeatOnesAreNot) {
  const int64_t expires = millis(clock_->Now() + 10min);
  service_.Script("invitation",
               testing::JSONReply(200, testing::Invitation(expires, "654321")));
  start();
  ASSERT_TRUE(testing::WaitForRequests(service_, 1));
  ASSERT_TRUE(requestInvitation());
  ASSERT_TRUE(testing::WaitForRequests(service_, 3));
  service_.Script("heartbeat",
               testing::JSONReply(200, testing::Invitation(expires, "111111")));
  tick(4);
  // The third "online" shows that heartbeat 4's reply was handled before the run is stopped.
  ASSERT_TRUE(waitForWord("online", 3));
  stop();
  std::lock_guard lock(mu_);
  ASSERT_EQ(invitations_.size(), 2u);
  EXPECT_EQ(invitations_[0].Token, testing::kServiceToken);
  EXPECT_EQ(invitations_[0].ShortCode, "654321");
  EXPECT_EQ(invitations_[0].ExpiresAt, expires);
  EXPECT_TRUE(invitations_[0].ForDisplay);
  EXPECT_EQ(invitations_[1].ShortCode, "111111");
  EXPECT_FALSE(invitations_[1].ForDisplay);
}

// Each case uses a fresh reporter whose first heartbeat fails; the diagnostic word comes first,
// then "report_unconfirmed". A 400 with a long page is only a refusal, unlike the short
// invalid_session reply of LegacyServiceGetsShorterMaxAge.
TEST_F(ReporterTest, FailedHeartbeatsAreReportedAndRetried) {
  struct Case {
    const char* name;
    tools::Reply reply;
    const char* word;
  } cases[] = {
      {"not accepted", testing::JSONReply(200, {{"accepted", false}}),
       "heartbeat_response_invalid"},
      {"unavailable", {503, "{}"}, "heartbeat_http_503"},
      {"proxy page", {503, kProxyPage}, "heartbeat_http_503"},
      // Too long to name an invalid session: an ordinary refusal.
      {"long refusal", {400, kProxyPage}, "heartbeat_http_400"},
      {"code without token", testing::JSONReply(200, {{"accepted", true}, {"shortCode", "123456"}}),
       "heartbeat_response_invalid"},
      {"short token", testing::JSONReply(200, {{"accepted", true},
                                                     {"pairToken", std::string(42, 'a')}}),
       "heartbeat_response_invalid"},
      {"trailing data", {200, "{\"accepted\":true} {}"}, "heartbeat_response_invalid"},
      // Past the signed range it would read back as a time long gone.
      {"expiry out of range", {200, "{\"accepted\":true,\"expiresAt\":18446744073709551615}"},
       "heartbeat_response_invalid"},
      // Answers after a minute; the reporter gives up after 5 s of its clock.
      {"late", {200, "{\"accepted\":true}", 60s}, "heartbeat_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests pile up across cases in the shared service, so the wait counts from this offset.
    const size_t seen = service_.Requests().size();
    service_.Script("heartbeat", c.reply);
    start();
    if (c.reply.Delay > 0ms) {
      ASSERT_TRUE(testing::WaitForRequests(service_, seen + 1));
      // The service delays its answer by 60 s, so the reporter's 5 s bound is reached only by
      // moving the fake clock.
      clock_->Advance(5s);
    }
    ASSERT_TRUE(waitForWord("report_unconfirmed"));
    auto all = words();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0], c.word);
    EXPECT_EQ(all[1], "report_unconfirmed");
    stop();
    std::lock_guard lock(mu_);
    // Cleared after the join, so the stop report's word from this case is discarded too.
    words_.clear();
  }
}

// The next heartbeat answers normally, as the "online" that follows shows, so a scripted reply
// serves a single request. Each kind keeps its own prefix on the status word.
TEST_F(ReporterTest, EveryReportJudgesALongErrorPageByItsStatus) {
  service_.Script("heartbeat", {503, kProxyPage});
  service_.Script("invitation", {403, kProxyPage});
  service_.Script("stop", {400, kProxyPage});
  start();
  ASSERT_TRUE(waitForWord("report_unconfirmed"));
  ASSERT_TRUE(requestInvitation());
  ASSERT_TRUE(waitForWord("invitation_unconfirmed"));
  stop();
  EXPECT_EQ(words(), (std::vector<std::string>{"heartbeat_http_503", "report_unconfirmed", "online",
                                               "invitation_http_403", "invitation_unconfirmed",
                                               "stop_http_400", "stop_unconfirmed"}));
}

// Requests: a heartbeat, then the stop report of the offline round, then a heartbeat and the
// invitation once the receiver is back.
TEST_F(ReporterTest, OfflineRoundDrawsANewSessionAndKeepsAPendingInvitationRequest) {
  start();
  ASSERT_TRUE(testing::WaitForRequests(service_, 1));
  // The receiver stops being advertisable, and the screen asks for a code
  // meanwhile: the round it wakes goes offline, with a stop report.
  setSnapshot(PairingSnapshot{});
  ASSERT_TRUE(requestInvitation());
  ASSERT_TRUE(waitForWord("offline"));
  setSnapshot({true, false, "http://192.168.1.20:8181", kTicket, clock_->Now() + 1h});
  // Back online, the request still pending: a heartbeat, then the invitation.
  advanceAsleep(10s);
  ASSERT_TRUE(testing::WaitForRequests(service_, 4));
  for (int i = 0; i < 1000 && invitationCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  stop();
  auto requests = service_.Requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[1].Target, "/api/pairing/device/stop");
  EXPECT_EQ(requests[2].Target, "/api/pairing/device/heartbeat");
  EXPECT_EQ(requests[3].Target, "/api/pairing/device/invitation");
  const std::string first = sessionOf(requests[0]);
  const std::string second = sessionOf(requests[2]);
  EXPECT_EQ(second.size(), 24u);
  EXPECT_NE(second, first) << "a session that went offline is never advertised again";
  EXPECT_EQ(sessionOf(requests[3]), second);
  std::lock_guard lock(mu_);
  ASSERT_EQ(invitations_.size(), 1u);
  EXPECT_TRUE(invitations_[0].ForDisplay);
}

// Second part, traced: the woken round at t0 confirms an expiry of t0 + 60 s; the tick's heartbeat
// fails; at t0 + 20 s a deadline of t0 + 30 s lies before t0 + 60 s, so nothing is sent; at t0 +
// 30 s the heartbeat carries t0 + 90 s.
TEST_F(ReporterTest, FailedHeartbeatKeepsTheSessionOnlyWhileAnInvitationIsHeld) {
  // Without an invitation: the next heartbeat starts a new session.
  service_.Script("heartbeat", {503, "{}"});
  start();
  ASSERT_TRUE(waitForWord("report_unconfirmed"));
  tick(2);
  auto beats = service_.Requests("heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  // The failed first heartbeat held no invitation, so its session is dropped.
  EXPECT_NE(sessionOf(beats[1]), sessionOf(beats[0]));
  const std::string session = sessionOf(beats[1]);

  // With one held: the session and the confirmed expiry stay. The round
  // after the failure sees a deadline behind the expiry confirmed before it,
  // so it regresses and sends nothing.
  const auto t0 = clock_->Now();
  ASSERT_TRUE(requestInvitation());
  ASSERT_TRUE(testing::WaitForRequests(service_, 4));  // a heartbeat, then the invitation
  for (int i = 0; i < 1000 && invitationCount() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(invitationCount(), 1u);
  service_.Script("heartbeat", {503, "{}"});
  tick(5);
  ASSERT_TRUE(waitForWord("report_unconfirmed", 2));
  setSnapshot({true, false, "http://192.168.1.20:8181", kTicket, t0 + 30s});
  advanceAsleep(10s);
  ASSERT_TRUE(waitForWord("deadline_regressed"));
  EXPECT_EQ(service_.Requests().size(), 5u);
  setSnapshot({true, false, "http://192.168.1.20:8181", kTicket, t0 + 1h});
  tick(6);
  stop();
  beats = service_.Requests("heartbeat");
  ASSERT_EQ(beats.size(), 5u);
  // Index 3 is the failed heartbeat; the session outlives it because an invitation is held.
  for (size_t i = 2; i < beats.size(); ++i) EXPECT_EQ(sessionOf(beats[i]), session) << i;
  EXPECT_EQ(body(beats[4])["expiresAt"], millis(t0 + 30s + 60s));
}

// The invalid_session refusal makes the same round retry at once with 300 s, which is why "online"
// follows before any tick. The shorter age stays for later rounds, and the legacy word is emitted
// once.
TEST_F(ReporterTest, LegacyServiceGetsShorterMaxAge) {
  service_.Script("heartbeat", testing::JSONReply(400, {{"error", "invalid_session"}}));
  start();
  ASSERT_TRUE(waitForWord("online"));
  tick(3);
  ASSERT_TRUE(waitForWord("online", 2));
  stop();
  auto beats = service_.Requests("heartbeat");
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(body(beats[0])["pairingMaxAgeSeconds"], 1800);
  EXPECT_EQ(body(beats[1])["pairingMaxAgeSeconds"], 300);
  EXPECT_EQ(body(beats[2])["pairingMaxAgeSeconds"], 300);
  auto all = words();
  EXPECT_EQ(std::count(all.begin(), all.end(), "display_capability_legacy"), 1);
}

// Unnumbered reports are never sent: each round and the final stop give up before the transport.
TEST_F(ReporterTest, SequenceFailureSendsNothing) {
  sequenceWorks_ = false;
  start();
  ASSERT_TRUE(waitForWord("heartbeat_sequence_unavailable"));
  advanceAsleep(10s);
  ASSERT_TRUE(waitForWord("heartbeat_sequence_unavailable", 2));
  stop();
  // The stop report at the end cannot be numbered either.
  EXPECT_TRUE(service_.Requests().empty());
  auto all = words();
  EXPECT_EQ(all.back(), "stop_unconfirmed");
}

// A deadline 20 s ahead bounds expiresAt below now + 60 s. At +10 s the deadline has moved back to
// +15 s, so the round sends nothing; at +20 s the deadline has passed, and the round goes offline
// with a stop.
TEST_F(ReporterTest, IdleDeadlineBoundsTheAdvertisementAndRegressionWaits) {
  const auto start0 = clock_->Now();
  setSnapshot({true, false, "http://192.168.1.20:8181", kTicket, start0 + 20s});
  start();
  ASSERT_TRUE(testing::WaitForRequests(service_, 1));
  EXPECT_EQ(body(service_.Requests()[0])["expiresAt"], millis(start0 + 20s));
  // The session's deadline moves back: nothing is sent until it passes.
  setSnapshot({true, false, "http://192.168.1.20:8181", kTicket, start0 + 15s});
  advanceAsleep(10s);
  ASSERT_TRUE(waitForWord("deadline_regressed"));
  advanceAsleep(10s);  // now past the deadline: offline, with a stop report
  ASSERT_TRUE(waitForWord("offline"));
  stop();
  auto paths = service_.Requests();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[1].Target, "/api/pairing/device/stop");
}

// The run ends by itself, so the thread is joined directly and the destructor's stop() finds
// nothing to join.
TEST_F(ReporterTest, ChangedTicketEndsTheRunAfterAStop) {
  start();
  ASSERT_TRUE(testing::WaitForRequests(service_, 1));
  setSnapshot({true, false, "http://192.168.1.20:8181", "another_ticket_1", clock_->Now() + 1h});
  advanceAsleep(10s);
  thread_.join();
  EXPECT_EQ(result_.text(), "pairing source session changed");
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Target, "/api/pairing/device/stop");
}

// A public address is never advertised, so no round sends a heartbeat and no stop report follows
// either.
TEST_F(ReporterTest, UnadvertisableReceiverStaysOffline) {
  setSnapshot({true, false, "http://8.8.8.8:8181", kTicket, clock_->Now() + 1h});
  start();
  advanceAsleep(10s);
  advanceAsleep(10s);
  (void)reporter_->RequestInvitation();  // may come before the run starts; either way nothing is sent
  std::this_thread::sleep_for(300ms);
  stop();
  EXPECT_TRUE(service_.Requests().empty());
}

// Transport is never set here, yet the first two errors name the endpoint, so the endpoint is
// checked before the rest of the configuration.
TEST(PairingReporterConfigTest, RefusesBadConfiguration) {
  PairingReporterConfig c;
  c.Endpoint = "https://pairing.example/api";
  c.DeviceID = kID;
  c.Secret = kSecret;
  c.Snapshot = [] { return PairingSnapshot{}; };
  c.NextSequence = [] { return base::Result<uint64_t>(1); };
  c.Clock = std::make_shared<testsupport::FakeClock>();
  c.Random = std::make_shared<testsupport::FakeRandom>();
  EXPECT_EQ(NewPairingReporter(c).error().text(), "invalid pairing endpoint");
  c.Endpoint = "http://pairing.example";
  EXPECT_EQ(NewPairingReporter(c).error().text(), "pairing endpoint requires HTTPS");
  c.Endpoint = "https://pairing.example/";
  c.Secret = "short";
  EXPECT_EQ(NewPairingReporter(c).error().text(), "invalid pairing reporter configuration");
  c.Secret = kSecret;
  c.NextSequence = nullptr;
  EXPECT_EQ(NewPairingReporter(c).error().text(), "invalid pairing reporter configuration");
  // The clock and the random source are never made up in here.
  c.NextSequence = [] { return base::Result<uint64_t>(1); };
  c.Clock = nullptr;
  EXPECT_EQ(NewPairingReporter(c).error().text(), "invalid pairing reporter configuration");
}

// The classification goes by the error text: an invalid invitation is "response_invalid" for any
// kind, and an unknown kind gets the generic word whatever the text.
TEST(PairingReportDiagnosticTest, Classification) {
  EXPECT_EQ(pairingReportDiagnostic("lunch", base::Error::Text("x")), "report_failure_unclassified");
  EXPECT_EQ(pairingReportDiagnostic("stop", base::Error::Text("pairing invitation invalid")),
            "stop_response_invalid");
  EXPECT_EQ(pairingReportDiagnostic("invitation", base::Error::Text("pairing sequence unavailable")),
            "invitation_sequence_unavailable");
  EXPECT_EQ(pairingReportDiagnostic("stop", base::Error::Text("odd")), "stop_failure_unclassified");
  EXPECT_EQ(pairingEnrollmentDiagnostic(base::Error::Text("odd")), "enrollment_failure_unclassified");
}

}  // namespace
}  // namespace inkrelay::pairing
