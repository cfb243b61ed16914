// The hub executable as its operators and its peers meet it: the real
// receiver enrolling and reporting to it over HTTPS, a browser's calls
// redeeming the code the connection-display command printed, two hubs on one
// PostgreSQL database, a hub killed and started again, and its command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "hub/sql.h"
#include "net/client.h"
#include "net/dns.h"
#include "net/tls.h"
#include "pairing_service/test_pki.h"
#include "platform/clock.h"
#include "testsupport/files.h"
#include "testsupport/launcher.h"
#include "testsupport/raw_http.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_postgres.h"

namespace inkrelay::hub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace ts = testsupport;

// One inkrelay-hub process serving HTTPS on 127.0.0.1 with a certificate of
// the test's CA.
class HubProcess {
 public:
  // Listens on port 0 so the system picks a free port, which Start reads back from the log. It
  // uses the certificate and key that SetUp wrote into dir, and every instance given the same db
  // shares one database.
  HubProcess(const std::string& dir, const std::string& name, const std::string& db)
      : log_(dir + "/" + name + ".log") {
    args_ = {"-listen",        "127.0.0.1:0",         "-db",      db,
             "-tls-cert",      dir + "/hub-cert.pem", "-tls-key", dir + "/hub-key.pem",
             "-public-origin", "https://hub.example"};
    Start();
  }

  void Start() {
    // Only log text written after this offset counts, so a restart after Kill picks up the new
    // process's port and not the old one. The offset relies on the relaunched process adding to
    // the same log file.
    size_t from = ts::ReadFile(log_).size();
    process_ = std::make_unique<ts::Launched>(INKRELAY_HUB, args_, log_);
    static const std::regex serving("url=https://127\\.0\\.0\\.1:([0-9]+)");
    std::smatch m;
    ASSERT_TRUE(ts::WaitUntil(
        [&] {
          std::string log = ts::ReadFile(log_).substr(from);
          // The comma expression stores the captured port and still yields true, so WaitUntil
          // stops at the first serving line.
          return std::regex_search(log, m, serving) && (port_ = m[1].str(), true);
        },
        30s))
        << ts::ReadFile(log_);
  }
  // Used where a test needs the hub to end without the SIGTERM path that Stop takes.
  void Kill() { process_->Kill(); }
  // Returns the exit status that Wait reports; the tests expect 0 after SIGTERM.
  int Stop() {
    process_->Signal(SIGTERM);
    return process_->Wait(30s);
  }
  // Meaningful only after Start has matched the serving line; before that port_ is empty.
  std::string URL() const { return "https://127.0.0.1:" + port_; }
  std::string Log() const { return ts::ReadFile(log_); }

 private:
  std::string log_;
  std::vector<std::string> args_;
  std::string port_;
  std::unique_ptr<ts::Launched> process_;
};

// Parameterised on the engine: "sqlite" uses a file in the temporary directory, and "postgresql" a
// fresh database on a shared test server.
class HubEndToEndTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    tools::IssuedCert cert = ca_.Issue({.IPAddresses = {"127.0.0.1"}});
    ts::WriteFile(dir_ + "/hub-cert.pem", cert.CertPEM);
    ts::WriteFile(dir_ + "/hub-key.pem", cert.KeyPEM);
    // The receiver later trusts this file through SSL_CERT_FILE.
    ts::WriteFile(dir_ + "/ca.pem", ca_.CertPEM());
    if (GetParam() == "postgresql") {
      // A new database for each test keeps runs apart while the server is shared.
      auto pg = ts::SharedTestPostgres();
      ASSERT_TRUE(pg) << pg.error().text();
      auto url = (*pg)->NewDatabase();
      ASSERT_TRUE(url) << url.error().text();
      db_ = *url;
    } else {
      db_ = dir_ + "/hub.db";
    }
    // The client's roots hold only the test CA.
    auto pool = net::CertPool::Empty()->WithPEM(ca_.CertPEM(), nullptr);
    ASSERT_TRUE(pool);
    client_ = std::make_unique<net::Client>(net::ClientOptions{
        .Dial = net::HTTPDialer(net::ResolvingDial(std::make_shared<net::Resolver>(), clock_),
                                {.Roots = *pool})});
  }

  // A browser's or a simulated device's call: status and JSON reply.
  std::pair<int, base::OrderedJson> post(const HubProcess& hub, const std::string& path,
                                         const base::OrderedJson& body,
                                         const std::string& secret = "") {
    net::ClientRequest req;
    req.Method = "POST";
    req.URL = hub.URL() + path;
    req.Header.Set("Content-Type", "application/json");
    if (!secret.empty()) req.Header.Set("Authorization", "Bearer " + secret);
    req.Body = base::CompactJSON(body);
    // Each call gets its own 10-second deadline, and cancel releases the context once the reply is
    // in.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    auto reply = client_->Do(ctx, req);
    cancel();
    EXPECT_TRUE(reply) << reply.error().text();
    // A transport failure is recorded as a test failure and returned as status 0 with an empty
    // body, so the callers' status checks fail instead of reading a missing reply.
    if (!reply) return {0, {}};
    // Strict parsing: every hub reply, errors included, must be JSON.
    auto json = base::ParseStrictJSON(reply->Body);
    EXPECT_TRUE(json) << reply->Body;
    return {reply->Status, json ? *json : base::OrderedJson()};
  }

  // Every text the database holds, for looking for what must not be there.
  std::string databaseText() {
    // For SQLite, the raw file plus its write-ahead log also covers rows not yet copied into the
    // main file.
    if (GetParam() == "sqlite") return ts::ReadFile(db_) + ts::ReadFile(db_ + "-wal");
    auto db = OpenDatabase(db_, 1);
    EXPECT_TRUE(db);
    if (!db) return "";
    std::string all;
    // On PostgreSQL, every column of each table the hub uses is dumped one value per line, with
    // NULL as an empty line.
    base::Error err = (*db)->With([&](SqlConnection& c) -> base::Error {
      for (const char* table : {"devices", "invitations", "device_keys", "attempts", "counters"}) {
        auto r = c.Exec(std::string("SELECT * FROM ") + table);
        if (!r) return r.error();
        for (const auto& row : r->Rows) {
          for (const auto& v : row) all += v.value_or("") + "\n";
        }
      }
      return {};
    });
    EXPECT_FALSE(err) << err.text();
    return all;
  }

  // Declaration order matters: tmp_ must exist before dir_ reads its path.
  tools::TestCA ca_;
  ts::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::string db_;
  platform::LinuxClock clock_;
  std::unique_ptr<net::Client> client_;
};

TEST_P(HubEndToEndTest, TheReceiverPairsThroughTheHub) {
  // On PostgreSQL the device reports to one hub and the browser asks another.
  HubProcess reported(dir_, "hub-a", db_);
  std::unique_ptr<HubProcess> other;
  if (GetParam() == "postgresql") other = std::make_unique<HubProcess>(dir_, "hub-b", db_);
  // With one engine hub, asked is the same process the receiver reports to.
  HubProcess& asked = other ? *other : reported;

  // The receiver trusts the hub's CA as it would a system root.
  setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  std::vector<std::string> args = ts::SandboxFlags(dir_);
  args.insert(args.end(), {"-device-model", "Kobo Libra 2", "-pairing-endpoint", reported.URL()});
  auto receiver = std::make_unique<ts::Launched>(INKRELAYD, args, dir_ + "/receiver.log");
  // The child took its environment at launch, so the variable is removed at once and the test's
  // own client keeps using its own pool.
  unsetenv("SSL_CERT_FILE");
  auto receiverLog = [&] { return ts::ReadFile(dir_ + "/receiver.log"); };
  // Waits up to 60 seconds for the receiver to log that pairing is online before asking it to
  // display a code.
  ASSERT_TRUE(ts::WaitUntil(
      [&] { return receiverLog().find("pairing: online") != std::string::npos; }, 60s))
      << receiverLog() << reported.Log();

  // Runs the receiver binary in connection-display mode against the running receiver's session
  // file; the six-digit code is read from its stdout.
  ts::Outcome shown =
      ts::RunToEnd(INKRELAYD, {"-connection-display", "-session-file", dir_ + "/run/session.json",
                               "-pairing-image-file", dir_ + "/run/add-code-1.png"});
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err << receiverLog();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shown.out, m, std::regex("添加码：([0-9]{6})"))) << shown.out;
  const std::string code = m[1];

  // status.txt holds the LOCAL_URL and TICKET that the hub must hand back to the browser after
  // redeeming; each regex takes its value up to the end of the line.
  std::string status = ts::ReadFile(dir_ + "/run/status.txt");
  std::smatch url, ticket;
  ASSERT_TRUE(std::regex_search(status, url, std::regex("LOCAL_URL=(.*)\n")));
  ASSERT_TRUE(std::regex_search(status, ticket, std::regex("TICKET=(.*)\n")));
  auto [redeemStatus, redeemed] = post(asked, "/api/pairing/browser/redeem", {{"code", code}});
  ASSERT_EQ(redeemStatus, 200) << redeemed.dump() << asked.Log();
  EXPECT_EQ(redeemed["online"], true);
  EXPECT_EQ(redeemed["localUrl"], url[1].str());
  EXPECT_EQ(redeemed["ticket"], ticket[1].str());
  EXPECT_EQ(redeemed["device"]["model"], "Kobo Libra 2");
  const std::string key = redeemed["deviceKey"];
  // The code served once.
  EXPECT_EQ(post(asked, "/api/pairing/browser/redeem", {{"code", code}}).first, 400);

  // After a clean receiver stop, the hub must report the device offline but still give a numeric
  // last-seen time.
  receiver->Signal(SIGTERM);
  ASSERT_EQ(receiver->Wait(30s), 0) << receiverLog();
  auto [locateStatus, located] = post(asked, "/api/pairing/browser/locate", {{"deviceKey", key}});
  ASSERT_EQ(locateStatus, 200);
  EXPECT_EQ(located["online"], false) << located.dump();
  EXPECT_TRUE(located["lastSeenAt"].is_number());

  // The device secret and the browser's key are nowhere in the clear, and
  // neither log holds the ticket, the code or the key.
  auto identity = base::ParseStrictJSON(ts::ReadFile(dir_ + "/device-identity.json"));
  ASSERT_TRUE(identity);
  const std::string secret = (*identity)["secret"];
  // Looks through all stored text for the plain secret and the plain key.
  const std::string stored = databaseText();
  EXPECT_EQ(stored.find(secret), std::string::npos);
  EXPECT_EQ(stored.find(key), std::string::npos);
  for (const HubProcess* hub : {&reported, other.get()}) {
    if (!hub) continue;
    std::string log = hub->Log();
    for (const std::string& s : {secret, key, ticket[1].str(), code}) {
      EXPECT_EQ(log.find(s), std::string::npos) << log;
    }
    // const_cast is needed because the loop walks const pointers while Stop changes process state.
    EXPECT_EQ(const_cast<HubProcess*>(hub)->Stop(), 0);
    // A zero exit plus this log line shows that the orderly shutdown path ran.
    EXPECT_THAT(hub->Log(), HasSubstr("hub stage=stop outcome=ok"));
  }
}

TEST_P(HubEndToEndTest, AKilledHubKeepsEnrollmentsAndAddedDevices) {
  HubProcess hub(dir_, "hub", db_);
  // A 26-character id and a 43-character secret pass the hub's format checks, so no real receiver
  // is needed.
  const std::string id = "device-0123456789abcdefXYZ";
  const std::string secret(43, 'S');
  ASSERT_EQ(post(hub, "/api/pairing/device/enroll",
                 {{"deviceId", id}, {"name", "Clara"}, {"model", "Kobo Clara HD"}}, secret)
                .first,
            200);
  // Wall-clock milliseconds: the hub refuses an expiresAt that is not after its own now, and one
  // minute ahead passes.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // 1800 is the hub's upper bound for pairingMaxAgeSeconds, so the stored expiry stays the
  // device's own now+60,000.
  base::OrderedJson heartbeat = {{"pairingMaxAgeSeconds", 1800},
                                 {"deviceId", id},
                                 {"sequence", 1},
                                 {"sessionId", "SESSION-0123456789abcdef"},
                                 {"localUrl", "http://192.168.1.9:8181"},
                                 {"ticket", "TICKET-0123456789"},
                                 {"expiresAt", now + 60'000}};
  ASSERT_EQ(post(hub, "/api/pairing/device/heartbeat", heartbeat, secret).first, 200);
  // Sequence 2 follows the heartbeat's 1, and the reply carries a fresh short code for the redeem
  // below.
  auto [inviteStatus, invitation] =
      post(hub, "/api/pairing/device/invitation",
           {{"deviceId", id}, {"sequence", 2}, {"sessionId", "SESSION-0123456789abcdef"}}, secret);
  ASSERT_EQ(inviteStatus, 200);
  auto [redeemStatus, redeemed] =
      post(hub, "/api/pairing/browser/redeem", {{"code", invitation["shortCode"]}});
  ASSERT_EQ(redeemStatus, 200);
  const std::string key = redeemed["deviceKey"];

  // Kill then Start: the enrollment, the redeemed device key and the last presence must all
  // survive in the database.
  hub.Kill();
  hub.Start();
  auto [locateStatus, located] = post(hub, "/api/pairing/browser/locate", {{"deviceKey", key}});
  ASSERT_EQ(locateStatus, 200) << hub.Log();
  EXPECT_EQ(located["device"]["name"], "Clara");
  EXPECT_EQ(located["ticket"], "TICKET-0123456789");
  // Sequence 2 was used by the invitation before the kill, so the hub must still remember it and
  // answer 409.
  heartbeat["sequence"] = 2;
  EXPECT_EQ(post(hub, "/api/pairing/device/heartbeat", heartbeat, secret).first, 409);
  heartbeat["sequence"] = 3;
  EXPECT_EQ(post(hub, "/api/pairing/device/heartbeat", heartbeat, secret).first, 200);
  // Enrolling the same id again with a different secret is refused with 403.
  EXPECT_EQ(
      post(hub, "/api/pairing/device/enroll",
           {{"deviceId", id}, {"name", "Clara"}, {"model", "Kobo Clara HD"}}, std::string(43, 'X'))
          .first,
      403);
  EXPECT_EQ(hub.Stop(), 0);
}

// Names each instance after its engine parameter.
INSTANTIATE_TEST_SUITE_P(Engines, HubEndToEndTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// The systemd unit's own command line, with the paths a test may use: the
// hub starts, answers, and believes X-Forwarded-For from the proxy the nginx
// site puts in front of it, on the port that site forwards to.
TEST(HubDeploymentTest, TheUnitsCommandLineServesBehindTheProxy) {
  const std::string unit =
      ts::ReadFile(std::string(INKRELAY_SOURCE_DIR) + "/deploy/inkrelay-hub.service");
  const std::string site =
      ts::ReadFile(std::string(INKRELAY_SOURCE_DIR) + "/deploy/nginx-inkrelay-hub.conf");
  std::smatch exec;
  // Splits the ExecStart command line into words on whitespace.
  ASSERT_TRUE(std::regex_search(unit, exec, std::regex("\nExecStart=(.*)\n")));
  std::vector<std::string> words;
  std::istringstream in(exec[1].str());
  for (std::string w; in >> w;) words.push_back(w);
  ASSERT_EQ(words.at(0), "/usr/local/bin/inkrelay-hub");
  std::smatch upstream;
  // The nginx site's upstream address is the listen address the unit must use.
  ASSERT_TRUE(
      std::regex_search(site, upstream, std::regex("proxy_pass http://(127\\.0\\.0\\.1:[0-9]+);")));
  ts::TempDir tmp;
  std::vector<std::string> args;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string w =
        std::regex_replace(words[i], std::regex("\\$\\{STATE_DIRECTORY\\}"), tmp.path());
    if (w == upstream[1].str()) w = "127.0.0.1:0";  // the port may be taken here
    // The releases directory is also redirected into the temporary directory.
    if (w == "/var/lib/inkrelay-hub-releases") w = tmp.path();
    args.push_back(w);
  }
  // Shows that the unit's listen argument equalled the site's upstream before it was rewritten.
  ASSERT_NE(std::find(args.begin(), args.end(), "127.0.0.1:0"), args.end())
      << "the unit listens where the site forwards";
  ts::Launched hub(INKRELAY_HUB, args, tmp.path() + "/hub.log");
  std::string port;
  // With the unit's flags the hub is expected to serve plain HTTP behind the proxy.
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        static const std::regex serving("url=http://127\\.0\\.0\\.1:([0-9]+)");
        std::string log = ts::ReadFile(tmp.path() + "/hub.log");
        std::smatch m;
        if (!std::regex_search(log, m, serving)) return false;
        port = m[1].str();
        return true;
      },
      30s))
      << ts::ReadFile(tmp.path() + "/hub.log");
  const uint16_t p = uint16_t(std::stoi(port));
  // Wrong codes as the proxy forwards them: counted per forwarded client.
  auto redeem = [&](const std::string& client) {
    // Raw HTTP, so the test can set X-Forwarded-For itself as the proxy would.
    ts::HttpConn conn(p);
    std::string body = "{\"code\":\"000000\"}";
    conn.Send(
        "POST /api/pairing/browser/redeem HTTP/1.1\r\nHost: hub\r\n"
        "Content-Type: application/json\r\nX-Forwarded-For: " +
        client + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    auto reply = conn.ReadResponse();
    // Only the status-line prefix "HTTP/1.1 NNN" is compared.
    return reply ? reply->substr(0, 12) : std::string();
  };
  // Ten wrong codes from one forwarded client get 400 and the eleventh gets 429, while a second
  // client still gets 400. This holds only if the unit's flags make the hub honour X-Forwarded-For
  // from the loopback peer.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(redeem("203.0.113.1"), "HTTP/1.1 400");
  EXPECT_EQ(redeem("203.0.113.1"), "HTTP/1.1 429");
  EXPECT_EQ(redeem("203.0.113.2"), "HTTP/1.1 400");
  hub.Signal(SIGTERM);
  EXPECT_EQ(hub.Wait(30s), 0);
  // The database was created under the substituted state directory.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/hub.db"));
}

TEST(HubCommandLineTest, HelpAndRefusedFlags) {
  ts::Outcome help = ts::RunToEnd(INKRELAY_HUB, {"-h"});
  EXPECT_EQ(help.status, 0);
  for (const char* flag :
       {"-listen", "-db", "-tls-cert", "-tls-key", "-public-origin", "-trusted-proxy"}) {
    // Each flag appears in the help text after two spaces and before a space.
    EXPECT_THAT(help.err, HasSubstr(std::string("  ") + flag + " ")) << flag;
  }
  // Usage errors exit with 2; a database that cannot be opened exits with 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"-no-such-flag"}, 2, "flag provided but not defined: -no-such-flag"},
      {{"-tls-cert", "cert.pem"},
       2,
       "inkrelay-hub: -tls-cert and -tls-key: give both for HTTPS, or neither\n"},
      {{"-listen", "nowhere"}, 2, "inkrelay-hub: -listen: want HOST:PORT\n"},
      {{"-trusted-proxy", "proxy.example"},
       2,
       "inkrelay-hub: -trusted-proxy: \"proxy.example\" is not an IP address\n"},
      {{"-public-origin", "ftp://x"},
       2,
       "inkrelay-hub: -public-origin: want https://HOST[:PORT]\n"},
      {{"-db", "/nonexistent-dir/hub.db", "-listen", "127.0.0.1:0"},
       1,
       "inkrelay-hub: open sqlite"},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's first argument.
    SCOPED_TRACE(c.args.front());
    ts::Outcome o = ts::RunToEnd(INKRELAY_HUB, c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.err));
  }
}

}  // namespace
}  // namespace inkrelay::hub
