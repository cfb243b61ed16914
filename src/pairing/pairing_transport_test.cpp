#include "pairing/pairing_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "dns_responder/dns_responder.h"
#include "pairing/pairing_roots.h"
#include "pairing_service/https_server.h"
#include "pairing_service/test_pki.h"

namespace inkrelay::pairing {
namespace {

// One real clock for every test; it outlives each transport, as newPairingTransport requires.
platform::LinuxClock realClock;

using namespace std::chrono_literals;
using tools::DNSRule;
using tools::IssuedCert;
using tools::LoopbackHTTPSServer;
using tools::Reply;
using tools::TestCA;

constexpr std::string_view kHost = "pairing.test";

// A port nothing listens on.
uint16_t closedPort() {
  // Binding port 0 gets a free port from the kernel; closing the socket without listening leaves
  // nothing on it, so a connect there is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 on loopback always binds; the kernel picks the port.
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The pairing transport against loopback stand-ins: a system resolver and a
// public resolver of our own, the test CA standing in for the embedded roots,
// and an empty system store (SSL_CERT_FILE and SSL_CERT_DIR point nowhere).
class PairingTransportTest : public ::testing::Test {
 protected:
  PairingTransportTest() {
    // The pid in the name keeps parallel test processes from sharing resolv.conf or the
    // certificate store.
    dir_ = ::testing::TempDir() + "/pairing-transport-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    // resolv.conf only names loopback; the responder's actual port reaches the resolver through
    // SystemDNS.Port in env.
    std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
    ::setenv("SSL_CERT_FILE", (dir_ + "/no-system-roots.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", (dir_ + "/no-system-roots").c_str(), 1);
    // Proxy settings play no part: a proxy that is nowhere would fail every request.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "ALL_PROXY"}) {
      ::setenv(name, "http://127.0.0.1:9", 1);
    }
    // The system responder answers the pairing host and two other names with loopback, and gives
    // missing, broken and silent each a failure: NXDOMAIN, SERVFAIL, or no reply at all.
    systemDNS_.Set(std::string(kHost), {DNSRule::kAnswer, {"127.0.0.1"}});
    for (const char* name : {"other.test", "ip.test"}) {
      systemDNS_.Set(name, {DNSRule::kAnswer, {"127.0.0.1"}});
    }
    systemDNS_.Set("missing.test", {DNSRule::kNXDomain, {}});
    systemDNS_.Set("broken.test", {DNSRule::kServFail, {}});
    systemDNS_.Set("silent.test", {DNSRule::kSilent, {}});
    // The public responder knows only the pairing host, so a fallback for any other name fails.
    publicDNS_.Set(std::string(kHost), {DNSRule::kAnswer, {"127.0.0.1"}});
  }
  ~PairingTransportTest() override {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ignored);
  }

  PairingTransportEnv env(uint16_t pairingPort) {
    PairingTransportEnv e;
    e.PairingHost = std::string(kHost);
    e.PairingPort = pairingPort;
    e.PublicResolver = "127.0.0.1";
    e.PublicResolverPort = publicDNS_.Port();
    e.SystemDNS.ResolvConfPath = dir_ + "/resolv.conf";
    e.SystemDNS.Port = systemDNS_.Port();
    // A 500 ms query timeout with a single try lets the silent name fail inside the 1 s first
    // attempt, so it is reported as a DNS time-out rather than a cut-off first context.
    e.SystemDNS.QueryTimeout = 500ms;
    e.SystemDNS.Tries = 1;
    // The test CA stands in for the embedded roots, so only the pairing host trusts it.
    e.AdditionalRootsPEM = ca_.CertPEM();
    e.FirstAttempt = 1s;
    // Words are appended under mu_ and read through words(), which returns a copy under the same
    // lock.
    e.Status = [this](std::string_view w) {
      std::lock_guard lock(mu_);
      words_.emplace_back(w);
    };
    return e;
  }
  std::vector<std::string> words() {
    std::lock_guard lock(mu_);
    return words_;
  }

  // Issued by the test CA and valid for both pairing.test and other.test.
  IssuedCert good() const { return ca_.Issue({.DNSNames = {"pairing.test", "other.test"}}); }

  // One POST through a fresh transport for url.
  base::Result<net::ClientResponse> post(PairingTransports& transports, const std::string& url,
                                         const base::Context& ctx) {
    // A fresh dialer and client for every call; only the trust pool cached in transports carries
    // over between calls.
    auto dialer = transports.newPairingTransport(url, realClock);
    if (!dialer) return base::Fail(dialer.error());
    net::Client client({.Dial = *dialer});
    return client.Do(ctx, {.Method = "POST", .URL = url, .Header = {}, .Body = "{}"});
  }

  std::string dir_;
  TestCA ca_;
  tools::LoopbackDNSResponder systemDNS_;
  tools::LoopbackDNSResponder publicDNS_;
  std::mutex mu_;
  std::vector<std::string> words_;
};

Reply ok(const tools::RecordedRequest&) { return {.Status = 200, .Body = "{}"}; }

TEST_F(PairingTransportTest, EveryDiagnosticCodeFromARealFailure) {
  struct Case {
    std::string name;
    IssuedCert cert;
    std::string host;  // as the URL names it
    std::string want;
  };
  // An empty want means the request must succeed with status 200.
  const std::vector<Case> cases = {
      {"trusted", good(), "pairing.test", ""},
      {"self-signed", TestCA::SelfSigned({.DNSNames = {"pairing.test"}}), "pairing.test",
       "tls_unknown_authority"},
      {"another CA", TestCA("elsewhere").Issue({.DNSNames = {"pairing.test"}}), "pairing.test",
       "tls_unknown_authority"},
      {"expired", ca_.Issue({.DNSNames = {"pairing.test"}, .NotAfter = -60s}), "pairing.test",
       "tls_certificate_time_invalid"},
      {"not yet valid", ca_.Issue({.DNSNames = {"pairing.test"}, .NotBefore = 3600s}),
       "pairing.test", "tls_certificate_time_invalid"},
      {"wrong host", ca_.Issue({.DNSNames = {"elsewhere.test"}}), "pairing.test",
       "tls_hostname_invalid"},
      {"client-only usage", ca_.Issue({.DNSNames = {"pairing.test"}, .ClientAuthOnly = true}),
       "pairing.test", "tls_certificate_invalid"},
      {"bad signature", ca_.Issue({.DNSNames = {"pairing.test"}, .CorruptSignature = true}),
       "pairing.test", "tls_verification_failed"},
      {"name not found", good(), "missing.test", "dns_not_found"},
      {"server failure", good(), "broken.test", "dns_temporary"},
      {"no answer", good(), "silent.test", "dns_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHTTPSServer server(c.cert, ok);
    // Making the server's port the pairing port gives pairing.test the test CA and the fallback;
    // the other names are not the pairing host and fail at their own system DNS rule.
    PairingTransports transports(env(server.Port()));
    auto got = post(transports, "https://" + c.host + ":" + std::to_string(server.Port()) + "/",
                    base::Context::Background());
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->Status, 200);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(pairingTransportDiagnostic(got.error()).Code, c.want) << got.error();
  }
}

TEST_F(PairingTransportTest, RefusalDeadlineAndCancellation) {
  // With 443 as the pairing port these URLs never fall back, yet pairing.test still gets the extra
  // roots and the TLS minimum, since those depend only on scheme and host.
  PairingTransports transports(env(443));
  auto refused = post(transports, "https://pairing.test:" + std::to_string(closedPort()) + "/",
                      base::Context::Background());
  ASSERT_FALSE(refused.has_value());
  // A refused connect carries a nonzero errno, which maps to "network_io_failed".
  EXPECT_EQ(pairingTransportDiagnostic(refused.error()).Code, "network_io_failed")
      << refused.error();

  // The 10 s delay outlasts both the 300 ms deadline and the 200 ms cancellation below.
  LoopbackHTTPSServer slow(good(), [](const tools::RecordedRequest&) {
    return Reply{.Status = 200, .Body = "{}", .Delay = 10s};
  });
  const std::string url = "https://pairing.test:" + std::to_string(slow.Port()) + "/";
  auto deadline = base::Context::WithTimeout(base::Context::Background(), 300ms);
  auto late = post(transports, url, deadline.ctx);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(pairingTransportDiagnostic(late.error()).Code, "timeout") << late.error();

  auto cancel = base::Context::WithCancel(base::Context::Background());
  // Cancels while the request is waiting on the slow server.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto cancelled = post(transports, url, cancel.ctx);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(pairingTransportDiagnostic(cancelled.error()).Code, "canceled") << cancelled.error();
  // No words, since the port is never the pairing port and every name resolved anyway.
  EXPECT_TRUE(words().empty());
}

TEST_F(PairingTransportTest, FallbackStatusWordsOnlyWhenTheSystemResolverFailsForThePairingHost) {
  LoopbackHTTPSServer server(good(), ok);
  const std::string port = std::to_string(server.Port());
  struct Case {
    std::string name;
    DNSRule system;
    DNSRule fallback;
    std::string url;
    bool pairingPort;
    std::vector<std::string> words;
    std::string code;  // of the failure, "" for success
  };
  const DNSRule answer{DNSRule::kAnswer, {"127.0.0.1"}};
  const DNSRule nx{DNSRule::kNXDomain, {}};
  // "PAIRING.test" checks that the pairing host matches regardless of case; "another host" fails
  // at DNS although the public responder would answer it, showing that no fallback was tried.
  const std::vector<Case> cases = {
      {"system resolves", answer, nx, "https://pairing.test:" + port + "/", true, {}, ""},
      {"public resolver helps", nx, answer, "https://PAIRING.test:" + port + "/", true,
       {"system_dns_not_found", "dns_fallback_attempt", "dns_fallback_tcp_connected"}, ""},
      {"both fail", {DNSRule::kServFail, {}}, nx, "https://pairing.test:" + port + "/", true,
       {"system_dns_temporary", "dns_fallback_attempt", "dns_fallback_dns_not_found"},
       "dns_not_found"},
      {"system silent", {DNSRule::kSilent, {}}, answer, "https://pairing.test:" + port + "/", true,
       {"system_dns_timeout", "dns_fallback_attempt", "dns_fallback_tcp_connected"}, ""},
      {"another port", nx, answer, "https://pairing.test:" + port + "/", false, {},
       "dns_not_found"},
      {"another host", nx, answer, "https://other.test:" + port + "/", true, {}, "dns_not_found"},
      {"refused after a good resolution", answer, answer,
       "https://pairing.test:" + std::to_string(closedPort()) + "/", true, {},
       "network_io_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both names get the same rules each round, so the cases differ only in host, port and rules.
    systemDNS_.Set("pairing.test", c.system);
    systemDNS_.Set("other.test", c.system);
    publicDNS_.Set("pairing.test", c.fallback);
    publicDNS_.Set("other.test", c.fallback);
    {
      // Clears the words of the previous case before the new transport runs.
      std::lock_guard lock(mu_);
      words_.clear();
    }
    const uint16_t urlPort = static_cast<uint16_t>(std::stoi(c.url.substr(c.url.rfind(':') + 1)));
    // 443 never equals the server's loopback port, so the "another port" case has no fallback.
    PairingTransports transports(env(c.pairingPort ? urlPort : 443));
    auto got = post(transports, c.url, base::Context::Background());
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(pairingTransportDiagnostic(got.error()).Code, c.code) << got.error();
    }
    EXPECT_EQ(words(), c.words);
  }
}

TEST_F(PairingTransportTest, RefusesAServerThatSpeaksOnlyTLS10Or11) {
  // The server accepts only TLS 1.0 or 1.1, below the pairing minimum.
  LoopbackHTTPSServer legacy(good(), ok, 0, tools::ServerTLS::kLegacyOnly);
  PairingTransports transports(env(legacy.Port()));
  auto got = post(transports, "https://pairing.test:" + std::to_string(legacy.Port()) + "/",
                  base::Context::Background());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(net::kTLSHandshake)) << got.error();
  EXPECT_EQ(pairingTransportDiagnostic(got.error()).Code, "network_io_failed");
  // The handshake fails before any HTTP request reaches the server.
  EXPECT_TRUE(legacy.Requests().empty());
}

// The pairing host's trust pool holds the system roots as they were when the
// process first needed them: a heartbeat's handshake does not read them again.
TEST_F(PairingTransportTest, SystemRootsAreReadOnceForThePairingHost) {
  // A separate CA placed in the system store, not in the additional roots.
  TestCA system("system root");
  LoopbackHTTPSServer server(system.Issue({.DNSNames = {"pairing.test"}}), ok);
  const std::string url = "https://pairing.test:" + std::to_string(server.Port()) + "/";
  const std::string store = dir_ + "/no-system-roots.pem";
  // The store file is written before the first request builds the pool.
  std::ofstream(store) << system.CertPEM();
  PairingTransports transports(env(server.Port()));
  auto first = post(transports, url, base::Context::Background());
  ASSERT_TRUE(first.has_value()) << first.error();

  // Emptying the store does not affect this transports object, whose pool was built on the first
  // request.
  std::ofstream(store, std::ios::trunc).flush();
  for (int beat = 0; beat < 2; ++beat) {
    auto later = post(transports, url, base::Context::Background());
    ASSERT_TRUE(later.has_value()) << "handshake " << beat << ": " << later.error();
  }
  EXPECT_EQ(server.Requests().size(), 3u);

  // Another process builds its pool from the store as it is now.
  PairingTransports fresh(env(server.Port()));
  // A new PairingTransports reads the store as it is now, empty, and refuses the certificate.
  auto refused = post(fresh, url, base::Context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(pairingTransportDiagnostic(refused.error()).Code, "tls_unknown_authority");
}

TEST_F(PairingTransportTest, StatusWordsAreLoggedAsPairingLines) {
  std::vector<std::string> lines;
  base::Logger log("", true, [&](std::string_view line) { lines.emplace_back(line); });
  PairingStatusLogger(log)("dns_fallback_attempt");
  ASSERT_EQ(lines.size(), 1u);
  // The logger adds a prefix of its own, so only the line's end is compared.
  EXPECT_TRUE(lines[0].ends_with(" pairing: dns_fallback_attempt\n")) << lines[0];
}

TEST_F(PairingTransportTest, SystemRootsComeFromTheStandardLocations) {
  // Another endpoint gets the system roots only: the test CA reaches them
  // through SSL_CERT_FILE, as it would on any machine.
  LoopbackHTTPSServer server(ca_.Issue({.IPAddresses = {"127.0.0.1"}}), ok);
  // The URL names an IP literal, not the pairing host, so only the system roots apply.
  PairingTransports transports(env(443));
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";
  // The store file does not exist yet, so the test CA is unknown.
  auto untrusted = post(transports, url, base::Context::Background());
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(pairingTransportDiagnostic(untrusted.error()).Code, "tls_unknown_authority");

  std::ofstream(dir_ + "/no-system-roots.pem") << ca_.CertPEM();
  // Succeeds after the store is written, since a non-pairing endpoint uses default TLS settings
  // rather than the pool cached by transports.
  auto trusted = post(transports, url, base::Context::Background());
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  EXPECT_EQ(server.Requests().size(), 1u);

  // An IP-literal endpoint is matched against the certificate's IP entries.
  LoopbackHTTPSServer misnamed(ca_.Issue({.DNSNames = {"127.0.0.1"}, .IPAddresses = {"127.0.0.2"}}), ok);
  auto wrongIP = post(transports, "https://127.0.0.1:" + std::to_string(misnamed.Port()) + "/",
                      base::Context::Background());
  ASSERT_FALSE(wrongIP.has_value());
  EXPECT_EQ(pairingTransportDiagnostic(wrongIP.error()).Code, "tls_hostname_invalid");
}

TEST(PairingRootsTest, EmbeddedBlockHoldsTheTwoRoots) {
  // A null pool means the result holds the embedded block alone, hence no system roots.
  auto pool = addPairingRoots(nullptr, kPairingRootsPEM);
  ASSERT_TRUE(pool.has_value()) << pool.error();
  EXPECT_EQ((*pool)->Subjects(),
            (std::vector<std::string>{
                "CN=ISRG Root X1,O=Internet Security Research Group,C=US",
                "CN=ISRG Root X2,O=Internet Security Research Group,C=US"}));
  EXPECT_FALSE((*pool)->IncludesSystem());

  auto base = net::CertPool::System();
  auto extended = addPairingRoots(base, kPairingRootsPEM);
  ASSERT_TRUE(extended.has_value());
  EXPECT_TRUE((*extended)->IncludesSystem());
  EXPECT_TRUE(base->Subjects().empty()) << "the given pool is never changed";

  // Text with no certificate yields the trust error, not an unchanged pool.
  EXPECT_EQ(addPairingRoots(base, "no certificate here").error().text(),
            "pairing trust unavailable");
}

TEST(PairingTransportsTest, EndpointAndTrustFailures) {
  // Default environment: the product's values, checked without connecting anywhere.
  PairingTransports transports;
  EXPECT_EQ(transports.newPairingTransport("not a url", realClock).error().text(), "invalid pairing endpoint");
  EXPECT_EQ(transports.Env().FirstAttempt, 2s);
  EXPECT_EQ(transports.Env().PairingPort, 443);
  EXPECT_EQ(transports.Env().PublicResolverPort, 53);

  PairingTransportEnv broken;
  // An empty PEM makes the pairing pool fail to build.
  broken.AdditionalRootsPEM = "";
  PairingTransports untrusted(broken);
  const std::string url = "https://" + broken.PairingHost + "/";
  EXPECT_EQ(untrusted.newPairingTransport(url, realClock).error().text(), "pairing trust unavailable");
  // The second call returns the remembered failure without trying to build the pool again.
  EXPECT_EQ(untrusted.newPairingTransport(url, realClock).error().text(), "pairing trust unavailable");
  // Another host never builds the pairing pool, so its failure does not matter there.
  EXPECT_TRUE(untrusted.newPairingTransport("https://elsewhere.test/", realClock).has_value())
      << "other endpoints need no additional trust";
}

TEST(PairingDiagnosticTest, CodesSurviveWrapping) {
  // The code survives wrapping and is found again by both functions.
  base::Error err = base::Error::Wrap("enroll", pairingDiagnosticError{"dns_timeout"}.AsError());
  EXPECT_EQ(PairingDiagnosticCode(err), "dns_timeout");
  EXPECT_EQ(pairingTransportDiagnostic(err).Code, "dns_timeout");
  EXPECT_EQ(pairingDiagnosticError{"timeout"}.AsError().text(), "timeout");
  // A plain error whose text happens to equal a code is not an attached code.
  EXPECT_EQ(PairingDiagnosticCode(base::Error::Text("timeout")), std::nullopt);
  EXPECT_EQ(pairingTransportDiagnostic(base::Error::Text("odd")).Code, "transport_other");
}

}  // namespace
}  // namespace inkrelay::pairing
