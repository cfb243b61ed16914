/*
 * Drives HubFront through Handle against a real SQL store kept in a temporary directory, a fake
 * clock and a logger whose lines the tests read back. A FaultStore sits between the front and the
 * store, so a test can make named store calls fail. The fixture's open rebuilds that whole stack
 * with the given guess limits and trusted proxies. online brings one device through enroll,
 * heartbeat and invitation, in that order, before most tests act as a browser. The tests check the
 * redeem, locate and forget path, refusals that leave the tables unchanged, per-address guess
 * limits, proxy handling, store failures, body limits over a real HTTP server, and ClientAddress
 * and GuessScope.
 */
#include "hub/hub_front.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/task.h"
#include "hub/fault_store.h"
#include "hub/sql.h"
#include "hub/sql_store.h"
#include "net/ip.h"
#include "net/listener.h"
#include "net/server.h"
#include "platform/random.h"
#include "testsupport/fake_clock.h"
#include "testsupport/files.h"
#include "testsupport/raw_http.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::hub {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace ts = testsupport;

// Must match the PublicOrigin given to the front, or every browser request would be refused as
// cross-origin; the cross_origin case sends a different Origin on purpose.
constexpr char kOrigin[] = "https://hub.example";
const std::string kID = "dev-AAAAAAAAAAAAAAAAAAAAAA";
// Both secrets are 43 characters, the same length the tests expect of minted pair tokens and
// device keys.
const std::string kSecret(43, 's');
const std::string kOtherID = "dev-BBBBBBBBBBBBBBBBBBBBBB";
const std::string kOtherSecret(43, 'o');
// The ticket is checked for in the log lines, so it must be a string that appears nowhere else.
const std::string kTicket = "TICKETabcdef0123";

// Strict parsing also fails any reply body that is not exact JSON; on failure it returns an empty
// value so the caller's comparisons fail instead of crashing.
base::OrderedJson parse(const std::string& body) {
  auto v = base::ParseStrictJSON(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : base::OrderedJson();
}

class HubFrontTest : public ::testing::Test {
 protected:
  void SetUp() override { open({}); }

  // Resets run front, faults, store, then database, so no object is destroyed while something that
  // holds a reference to it is still alive.
  void open(GuessLimits limits, std::vector<net::IP> proxies = {}) {
    front_.reset();
    faults_.reset();
    store_.reset();
    db_.reset();
    auto db = OpenDatabase(path_, 2);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    // MigrateSchema returns an error value that is false on success.
    ASSERT_FALSE(MigrateSchema(*db_));
    store_ = NewSqlStore(*db_, limits);
    faults_ = std::make_unique<FaultStore>(*store_);
    HubConfig config;
    config.PublicOrigin = kOrigin;
    config.TrustedProxies = std::move(proxies);
    // The front gets the FaultStore, not the SQL store, so every store call it makes can be made
    // to fail.
    front_ = std::make_unique<HubFront>(*faults_, clock_, random_, config, &log_);
  }

  // Reads the same fake clock the front uses; expectations such as expiresAt are built from it.
  int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch())
        .count();
  }

  // A fixed peer address, and a bearer of just "Bearer " when secret is empty, which the no-bearer
  // case relies on.
  HubReply device(const std::string& kind, const base::OrderedJson& body,
                  const std::string& secret = kSecret) {
    HubRequest r;
    r.Method = "POST";
    r.Path = "/api/pairing/device/" + kind;
    r.Authorization = "Bearer " + secret;
    r.ContentType = "application/json";
    r.RemoteAddr = "192.0.2.10:5555";
    r.Body = base::CompactJSON(body);
    return front_->Handle(r);
  }

  base::OrderedJson report(const std::string& id, uint64_t seq) {
    return {{"deviceId", id}, {"sequence", seq}};
  }
  // expiresAt lies one minute ahead so the session is valid; 1800 is the largest
  // pairingMaxAgeSeconds the tests accept, since 1801 is refused.
  base::OrderedJson heartbeatBody(const std::string& id, uint64_t seq) {
    return {{"pairingMaxAgeSeconds", 1800},
            {"deviceId", id},
            {"sequence", seq},
            {"sessionId", "SESSIONaaaaaaaaaaaaaaaaa"},
            {"localUrl", "http://192.168.1.20:8181"},
            {"ticket", kTicket},
            {"expiresAt", nowMs() + 60'000}};
  }

  // Sends the matching Origin, and by default a peer that is not a trusted proxy, so its forwarded
  // list is ignored.
  HubReply browser(const std::string& action, const base::OrderedJson& body,
                   const std::string& remote = "198.51.100.7:40000",
                   std::vector<std::string> forwarded = {}) {
    HubRequest r;
    r.Method = "POST";
    r.Path = "/api/pairing/browser/" + action;
    r.ContentType = "application/json";
    r.Origin = kOrigin;
    r.RemoteAddr = remote;
    r.ForwardedFor = std::move(forwarded);
    r.Body = base::CompactJSON(body);
    return front_->Handle(r);
  }

  // Enrolls, heartbeats and asks for an invitation; returns its reply.
  base::OrderedJson online(uint64_t firstSeq = 1) {
    // online consumes sequences firstSeq and firstSeq+1, so with the default 1 a later heartbeat
    // at 2 is a replay (409) and later calls use 3, 10 or 50.
    EXPECT_EQ(device("enroll", {{"deviceId", kID}, {"name", "Libra 2"}, {"model", "Kobo Libra 2"}})
                  .Status,
              200);
    EXPECT_EQ(device("heartbeat", heartbeatBody(kID, firstSeq)).Status, 200);
    base::OrderedJson inv = report(kID, firstSeq + 1);
    inv["sessionId"] = "SESSIONaaaaaaaaaaaaaaaaa";
    HubReply r = device("invitation", inv);
    EXPECT_EQ(r.Status, 200) << r.Body;
    return parse(r.Body);
  }

  // Lists every row of devices, invitations and device_keys in a fixed order, fields joined by "|"
  // and nulls shown as NULL, so two dumps compare equal only if nothing changed.
  std::string dump() {
    std::string all;
    base::Error err = db_->With([&](SqlConnection& c) -> base::Error {
      for (const char* sql :
           {"SELECT id, secret_hash, name, model, last_sequence, session_id, ticket FROM devices "
            "ORDER BY id",
            "SELECT code, device_id FROM invitations ORDER BY code",
            "SELECT key_hash FROM device_keys ORDER BY key_hash"}) {
        auto r = c.Exec(sql);
        if (!r) return r.error();
        for (const auto& row : r->Rows) {
          for (const auto& v : row) all += v.value_or("NULL") + "|";
          all += "\n";
        }
      }
      return {};
    });
    EXPECT_FALSE(err) << err.text();
    return all;
  }

  ts::TempDir tmp_;
  const std::string path_ = tmp_.path() + "/hub.db";
  ts::FakeClock clock_;
  platform::LinuxRandom random_;
  std::mutex logMu_;
  std::vector<std::string> lines_;
  // The callback can run on server threads in the HTTP test, hence the mutex around lines_.
  base::Logger log_{"hub: ", true, [this](std::string_view line) {
                      std::lock_guard lock(logMu_);
                      lines_.emplace_back(line);
                    }};
  // Declared in dependency order, so destruction runs front first and database last.
  std::unique_ptr<SqlDatabase> db_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<FaultStore> faults_;
  std::unique_ptr<HubFront> front_;
};

TEST_F(HubFrontTest, ADeviceIsFoundByItsCodeThenByTheBrowsersKey) {
  base::OrderedJson inv = online();
  ASSERT_TRUE(inv["pairToken"].is_string());
  EXPECT_EQ(inv["accepted"], true);
  EXPECT_EQ(inv["stopped"], false);
  EXPECT_EQ(inv["pairToken"].get<std::string>().size(), 43u);
  const std::string code = inv["shortCode"];
  EXPECT_THAT(code, ::testing::MatchesRegex("^[0-9]{6}$"));
  // Ten minutes is the default InvitationLifetime; the clock has not moved since the invitation
  // was minted.
  EXPECT_EQ(inv["expiresAt"].get<int64_t>(), nowMs() + 10 * 60'000);

  HubReply redeemed = browser("redeem", {{"code", code}});
  ASSERT_EQ(redeemed.Status, 200) << redeemed.Body;
  base::OrderedJson r = parse(redeemed.Body);
  const std::string key = r["deviceKey"];
  EXPECT_EQ(key.size(), 43u);
  EXPECT_EQ(r["device"],
            (base::OrderedJson{{"id", kID}, {"name", "Libra 2"}, {"model", "Kobo Libra 2"}}));
  EXPECT_EQ(r["online"], true);
  EXPECT_EQ(r["localUrl"], "http://192.168.1.20:8181");
  EXPECT_EQ(r["ticket"], kTicket);

  // A later visit needs only the key; after the device stops it is offline.
  clock_.Advance(std::chrono::seconds(5));
  HubReply located = browser("locate", {{"deviceKey", key}});
  ASSERT_EQ(located.Status, 200);
  EXPECT_EQ(parse(located.Body)["ticket"], kTicket);
  // Sequence 3 follows the 1 and 2 used by online.
  HubReply stop = device("stop", report(kID, 3));
  ASSERT_EQ(stop.Status, 200);
  EXPECT_EQ(stop.Body, "{\"accepted\":true,\"stopped\":true}\n");
  base::OrderedJson offline = parse(browser("locate", {{"deviceKey", key}}).Body);
  EXPECT_EQ(offline["online"], false);
  EXPECT_FALSE(offline.contains("ticket"));
  EXPECT_FALSE(offline.contains("localUrl"));
  // lastSeenAt is the stop time, which is five seconds after the start because of the Advance
  // above.
  EXPECT_EQ(offline["lastSeenAt"], nowMs());

  EXPECT_EQ(parse(browser("forget", {{"deviceKey", key}}).Body)["forgotten"], true);
  HubReply gone = browser("locate", {{"deviceKey", key}});
  EXPECT_EQ(gone.Status, 404);
  EXPECT_EQ(parse(gone.Body)["error"], "device_unknown");

  // Nothing secret in the log, and only hashes of the secret and the key in
  // the database.
  for (const std::string& secret :
       {kSecret, key, kTicket, code, inv["pairToken"].get<std::string>()}) {
    for (const std::string& line : lines_) EXPECT_THAT(line, Not(HasSubstr(secret)));
  }
  // The write-ahead log is read too, since recently written rows may live only there.
  std::string stored = ts::ReadFile(path_) + ts::ReadFile(path_ + "-wal");
  EXPECT_EQ(stored.find(kSecret), std::string::npos);
  EXPECT_EQ(stored.find(key), std::string::npos);
}

TEST_F(HubFrontTest, RefusalsAnswerTheirCodeAndChangeNothing) {
  online();
  ASSERT_EQ(device("enroll", {{"deviceId", kOtherID}, {"name", "B"}, {"model", "M"}}, kOtherSecret)
                .Status,
            200);
  // The snapshot is taken after both devices enrolled, so only the refusals below could change it.
  const std::string before = dump();

  auto withMember = [&](base::OrderedJson body, const char* name, base::OrderedJson value) {
    body[name] = std::move(value);
    return body;
  };
  struct Case {
    const char* what;
    std::function<HubReply()> send;
    int status;
    std::string error;
  } cases[] = {
      {"another secret for a known id",
       [&] {
         // A known id with a different secret is 403, while a heartbeat under a secret that does
         // not fit the id is 401.
         return device("enroll", {{"deviceId", kID}, {"name", "X"}, {"model", "Y"}}, kOtherSecret);
       },
       403, "forbidden"},
      {"a heartbeat for another device",
       [&] { return device("heartbeat", heartbeatBody(kID, 50), kOtherSecret); }, 401,
       "unauthorized"},
      {"a replayed sequence", [&] { return device("heartbeat", heartbeatBody(kID, 2)); }, 409,
       "sequence_replayed"},
      {"no bearer", [&] { return device("heartbeat", heartbeatBody(kID, 50), ""); }, 401,
       "unauthorized"},
      {"a malformed body",
       [&] {
         // Aggregate order is Method, Path, Authorization, ContentType, Origin, ForwardedFor,
         // RemoteAddr, Body; the body stops mid-object.
         HubRequest r{"POST",
                      "/api/pairing/device/heartbeat",
                      "Bearer " + kSecret,
                      "application/json",
                      "",
                      {},
                      "1.2.3.4:5",
                      "{\"deviceId\":"};
         return front_->Handle(r);
       },
       400, "invalid_request"},
      {"another content type",
       [&] {
         HubRequest r{"POST",
                      "/api/pairing/device/stop",
                      "Bearer " + kSecret,
                      "text/plain",
                      "",
                      {},
                      "1.2.3.4:5",
                      base::CompactJSON(report(kID, 50))};
         return front_->Handle(r);
       },
       415, "unsupported_media_type"},
      {"an unknown member", [&] { return device("stop", withMember(report(kID, 50), "extra", 1)); },
       400, "invalid_request"},
      {"a sequence past 2^53", [&] { return device("stop", report(kID, uint64_t(1) << 53)); }, 400,
       "invalid_request"},
      {"a public local URL",
       [&] {
         return device("heartbeat",
                       withMember(heartbeatBody(kID, 50), "localUrl", "http://8.8.8.8:8181"));
       },
       400, "invalid_session"},
      {"an expiry in the past",
       [&] {
         return device("heartbeat", withMember(heartbeatBody(kID, 50), "expiresAt", nowMs()));
       },
       400, "invalid_session"},
      {"a maximum age above 1800",
       [&] {
         return device("heartbeat",
                       withMember(heartbeatBody(kID, 50), "pairingMaxAgeSeconds", 1801));
       },
       400, "invalid_session"},
      {"a code and a token at once",
       [&] {
         // Naming both a code and a token is a shape error, invalid_request, while a five-digit
         // code is code_invalid.
         return browser("redeem", {{"code", "123456"}, {"pairToken", std::string(43, 'a')}});
       },
       400, "invalid_request"},
      {"a code of five digits",
       [&] {
         return browser("redeem", {{"code", "12345"}});
       },
       400, "code_invalid"},
      {"a page on another site",
       [&] {
         // Refused on the Origin alone; there is no Authorization at all.
         HubRequest r{"POST",
                      "/api/pairing/browser/locate",
                      "",
                      "application/json",
                      "https://evil.example",
                      {},
                      "1.2.3.4:5",
                      base::CompactJSON(base::OrderedJson{{"deviceKey", std::string(43, 'k')}})};
         return front_->Handle(r);
       },
       403, "cross_origin"},
      {"an unknown route", [&] { return device("delete", report(kID, 50)); }, 404, "not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HubReply r = c.send();
    EXPECT_EQ(r.Status, c.status) << r.Body;
    EXPECT_EQ(parse(r.Body)["error"], c.error);
  }
  // The equality shows that no refused request wrote a row to these tables.
  EXPECT_EQ(dump(), before);
}

TEST_F(HubFrontTest, GuessingIsStoppedPerAddressWhileOthersStillGetIn) {
  // PerClient 3: three wrong codes from one address use up its guesses, and the fourth try is
  // refused even with the right code.
  open({.PerClient = 3, .Total = 100, .PerCode = 1000});
  const std::string code = online()["shortCode"];
  // Picks a wrong code that cannot equal the real one.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(browser("redeem", {{"code", wrong}}).Status, 400);
  }
  HubReply limited = browser("redeem", {{"code", code}});
  EXPECT_EQ(limited.Status, 429);
  base::OrderedJson body = parse(limited.Body);
  EXPECT_EQ(body["error"], "too_many_attempts");
  // The expected wait is the seconds left until the clock's next whole minute; at 1,234,567 ms
  // that is 1234 s, 1234 % 60 = 34, so 26.
  int64_t wait = 60 - (nowMs() / 1000) % 60;
  EXPECT_EQ(body["message"], "连接码输错次数过多，请在 " + std::to_string(wait) + " 秒后重试。");
  std::string retryAfter;
  for (const auto& [name, value] : limited.Header) {
    if (name == "Retry-After") retryAfter = value;
  }
  EXPECT_EQ(retryAfter, std::to_string(wait));
  // Another address still gets in.
  EXPECT_EQ(browser("redeem", {{"code", code}}, "[2001:db8:1:2::1]:1").Status, 200);
}

TEST_F(HubFrontTest, AForwardedAddressCountsOnlyFromATrustedProxy) {
  const net::IP proxy = *net::ParseIP("10.0.0.1");
  open({.PerClient = 2, .Total = 100, .PerCode = 1000}, {proxy});
  const std::string code = online()["shortCode"];
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // Behind the proxy, each real client has its own count.
  for (int i = 0; i < 2; ++i) browser("redeem", {{"code", wrong}}, "10.0.0.1:1", {"203.0.113.5"});
  EXPECT_EQ(browser("redeem", {{"code", wrong}}, "10.0.0.1:1", {"203.0.113.5"}).Status, 429);
  // A client that sends its own X-Forwarded-For still gets its real address
  // appended by the proxy, and that is what counts.
  EXPECT_EQ(
      browser("redeem", {{"code", wrong}}, "10.0.0.1:1", {"198.51.100.1, 203.0.113.5"}).Status,
      429);
  // A peer that is not a trusted proxy cannot pick an address at all.
  for (int i = 0; i < 2; ++i) {
    // The peer is not trusted, so the forwarded values are ignored and all three guesses count
    // against 198.51.100.9.
    browser("redeem", {{"code", wrong}}, "198.51.100.9:1", {"192.0.2." + std::to_string(i)});
  }
  EXPECT_EQ(browser("redeem", {{"code", wrong}}, "198.51.100.9:1", {"192.0.2.77"}).Status, 429);
  // A different client behind the same proxy still has its own count and gets in.
  EXPECT_EQ(browser("redeem", {{"code", code}}, "10.0.0.1:1", {"203.0.113.6"}).Status, 200);
}

TEST_F(HubFrontTest, AFailingStoreIsUnavailableAndLogsNoSecret) {
  base::OrderedJson inv = online();
  // Only these two store calls fail; enroll and invitation were already done by online.
  faults_->Fail({"Heartbeat", "RedeemCode"});
  HubReply hb = device("heartbeat", heartbeatBody(kID, 10));
  EXPECT_EQ(hb.Status, 503);
  EXPECT_EQ(parse(hb.Body)["error"], "service_unavailable");
  HubReply redeem = browser("redeem", {{"code", inv["shortCode"]}});
  EXPECT_EQ(redeem.Status, 503);
  EXPECT_EQ(parse(redeem.Body)["message"], "服务暂时不可用，请稍后重试。");
  // An empty list stops the failures.
  faults_->Fail({});
  // Nothing was used up by the failed call.
  EXPECT_EQ(browser("redeem", {{"code", inv["shortCode"]}}).Status, 200);
  // Checked so that the loop below has log lines to inspect.
  ASSERT_FALSE(lines_.empty());
  for (const std::string& line : lines_) {
    for (const std::string& secret : {kSecret, kTicket, inv["shortCode"].get<std::string>()}) {
      EXPECT_THAT(line, Not(HasSubstr(secret)));
    }
  }
}

// The front on the project's HTTP server: bodies past the limit are refused
// before they are read whole.
TEST_F(HubFrontTest, ServedOverHTTPLargeBodiesAreRefused) {
  // Port 0 lets the system choose a free port, read back below.
  auto listener = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const uint16_t port = listener->Port();
  net::Server server(clock_, front_->Handler());
  // Serving runs on a background task until the Shutdown at the end.
  base::Task serving([&] { (void)server.Serve(std::move(*listener)); });
  const std::string auth = "Authorization: Bearer " + kSecret + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::string want;
  } cases[] = {
      {"a declared length past the limit",
       "POST /api/pairing/device/heartbeat HTTP/1.1\r\nHost: h\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: 9000\r\n\r\n",
       "HTTP/1.1 413"},
      {"a chunked body past the limit",
       "POST /api/pairing/device/heartbeat HTTP/1.1\r\nHost: h\r\n" + auth +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" +
           std::string(10000, ' ') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413"},
      {"a chunk extension that never ends",
       "POST /api/pairing/device/heartbeat HTTP/1.1\r\nHost: h\r\n" + auth +
           "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" +
           std::string(6000, 'a'),
       "HTTP/1.1 400"},
      {"health", "GET /api/health HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200"},
  };
  // Each case opens a fresh connection; the 9000-byte Content-Length, the 0x2710 = 10000-byte
  // chunk and the unterminated chunk extension all exceed 8192 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ts::HttpConn conn(port);
    ASSERT_TRUE(conn.Connected());
    conn.Send(c.request);
    auto reply = conn.ReadResponse();
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply, ::testing::StartsWith(c.want));
  }
  // The 413 reply is also logged with its status and error code.
  EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [](const std::string& l) {
    return l.find("status=413") != std::string::npos &&
           l.find("error=request_too_large") != std::string::npos;
  }));
  // Shutdown gets five seconds to finish.
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)server.Shutdown(ctx);
  cancel();
}

TEST(ClientAddressTest, WalksForwardedForThroughTrustedProxiesOnly) {
  const std::vector<net::IP> proxies = {*net::ParseIP("10.0.0.1"), *net::ParseIP("10.0.0.2")};
  struct Case {
    const char* remote;
    std::vector<std::string> forwarded;
    const char* want;
  } cases[] = {
      {"198.51.100.1:5", {"1.2.3.4"}, "198.51.100.1"},
      {"10.0.0.1:5", {}, "10.0.0.1"},
      {"10.0.0.1:5", {"1.2.3.4"}, "1.2.3.4"},
      {"10.0.0.1:5", {"9.9.9.9, 1.2.3.4, 10.0.0.2"}, "1.2.3.4"},
      {"10.0.0.1:5", {"9.9.9.9", "1.2.3.4"}, "1.2.3.4"},
      {"10.0.0.1:5", {"1.2.3.4, not-an-address"}, "10.0.0.1"},
      {"10.0.0.1:5", {"[2001:db8::7]:443"}, "2001:db8::7"},
      {"[::1]:80", {}, "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(ClientAddress(c.remote, c.forwarded, proxies), c.want);
  }
  // IPv6 addresses are counted under their /64, IPv4 addresses whole.
  EXPECT_EQ(GuessScope("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(GuessScope("192.0.2.1"), "192.0.2.1");
}

}  // namespace
}  // namespace inkrelay::hub
