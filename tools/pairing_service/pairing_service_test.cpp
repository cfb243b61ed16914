#include "pairing_service/pairing_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/client.h"
#include "net/tls.h"

namespace inkrelay::tools {
namespace {

using namespace std::chrono_literals;

// The stand-in through the product's own TLS client, trusting its CA.
class FakePairingServiceTest : public ::testing::Test {
 protected:
  // Each call builds a new client, so every post is its own connection and its own recorded
  // request.
  base::Result<net::ClientResponse> post(const std::string& path, const std::string& body,
                                         std::chrono::milliseconds timeout = 5s) {
    auto roots = net::CertPool::Empty()->WithPEM(service_.CACertPEM(), nullptr);
    EXPECT_TRUE(roots.has_value());
    net::Client client({.Dial = net::HTTPDialer(
                            net::ResolvingDial(std::make_shared<const net::Resolver>(), clock_),
                            net::TLSConfig{.Roots = *roots})});
    net::ClientRequest req{.Method = "POST", .URL = service_.URL() + path, .Header = {}, .Body = body};
    // Recorded so the test below can read it back with a lowercase name.
    req.Header.Add("Authorization", "Bearer s3cret");
    auto ctx = base::Context::WithTimeout(base::Context::Background(), timeout);
    return client.Do(ctx.ctx, req);
  }
  platform::LinuxClock clock_;
  FakePairingService service_;
};

TEST_F(FakePairingServiceTest, DefaultAnswersAndRecording) {
  auto enrolled = post("/api/pairing/device/enroll", R"({"deviceId":"dev_0123456789abcdef"})");
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
  EXPECT_EQ(enrolled->Status, 200);
  EXPECT_EQ(enrolled->Body, R"({"enrolled":true,"deviceId":"dev_0123456789abcdef"})");

  auto invitation = post("/api/pairing/device/invitation", "{}");
  ASSERT_TRUE(invitation.has_value());
  EXPECT_NE(invitation->Body.find(R"("shortCode":"123456")"), std::string::npos) << invitation->Body;

  // An unknown route gets 404, yet it is still recorded and counted below.
  auto missing = post("/api/pairing/device/other", "{}");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Status, 404);

  auto recorded = service_.Requests("enroll");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Header("authorization"), "Bearer s3cret");
  EXPECT_EQ(recorded[0].Body, R"({"deviceId":"dev_0123456789abcdef"})");
  // Three requests in total: enroll, invitation and the 404.
  EXPECT_EQ(service_.Requests().size(), 3u);
}

TEST_F(FakePairingServiceTest, ScriptedAnswersComeInOrderThenTheDefault) {
  service_.Script("heartbeat", Reply{.Status = 503, .Body = "{}"});
  service_.Script("heartbeat", Reply{.Status = 400, .Body = R"({"error":"invalid_session"})"});
  service_.Script("heartbeat", Reply{.Status = 200, .Body = "{}", .Delay = 2s});
  service_.Script("stop", Reply{.Close = true});
  EXPECT_EQ(post("/api/pairing/device/heartbeat", "{}")->Status, 503);
  EXPECT_EQ(post("/api/pairing/device/heartbeat", "{}")->Body, R"({"error":"invalid_session"})");
  // The 2 s scripted delay outlasts the 300 ms deadline, so the client gives up. The scripted
  // reply was still consumed, so the next heartbeat gets the default.
  EXPECT_FALSE(post("/api/pairing/device/heartbeat", "{}", 300ms).has_value()) << "delayed past the deadline";
  EXPECT_EQ(post("/api/pairing/device/heartbeat", "{}")->Body, R"({"accepted":true})");
  // The Close reply ends the connection without a response, which the client reports as an error.
  EXPECT_FALSE(post("/api/pairing/device/stop", "{}").has_value()) << "connection dropped";
  EXPECT_EQ(post("/api/pairing/device/stop", "{}")->Body, R"({"stopped":true})");
}

// The legacy server really speaks TLS 1.1 to a client that still accepts it,
// so a client that refuses it refuses the version, not a broken server.
TEST(LoopbackHTTPSServerTest, LegacyOnlyServerSpeaksTLS11) {
  TestCA ca;
  LoopbackHTTPSServer server(
      ca.Issue({.IPAddresses = {"127.0.0.1"}}), [](const RecordedRequest&) { return Reply{}; }, 0,
      ServerTLS::kLegacyOnly);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.Port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  // Security level 0 and a TLS 1.0 minimum let this client accept the server's SHA-1-signed,
  // pre-1.2 handshake. Certificate verification is not enabled, so the test CA does not need to be
  // trusted.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  EXPECT_EQ(SSL_connect(ssl), 1);
  // The server caps the version at TLS 1.1 and the client allows it, so 1.1 is what gets
  // negotiated.
  EXPECT_EQ(SSL_version(ssl), TLS1_1_VERSION);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

}  // namespace
}  // namespace inkrelay::tools
