#include "pairing_service/pairing_service.h"

#include <gtest/gtest.h>

#include "net/client.h"
#include "net/tls.h"

namespace inkrelay::tools {
namespace {

using namespace std::chrono_literals;

// The stand-in through the product's own TLS client, trusting its CA.
class FakePairingServiceTest : public ::testing::Test {
 protected:
  base::Result<net::ClientResponse> post(const std::string& path, const std::string& body,
                                         std::chrono::milliseconds timeout = 5s) {
    auto roots = net::CertPool::Empty()->WithPEM(service_.CACertPEM(), nullptr);
    EXPECT_TRUE(roots.has_value());
    net::Client client({.Dial = net::HTTPDialer(
                            net::ResolvingDial(std::make_shared<const net::Resolver>(), clock_),
                            net::TLSConfig{.Roots = *roots})});
    net::ClientRequest req{.Method = "POST", .URL = service_.URL() + path, .Header = {}, .Body = body};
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

  auto missing = post("/api/pairing/device/other", "{}");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->Status, 404);

  auto recorded = service_.Requests("enroll");
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].Header("authorization"), "Bearer s3cret");
  EXPECT_EQ(recorded[0].Body, R"({"deviceId":"dev_0123456789abcdef"})");
  EXPECT_EQ(service_.Requests().size(), 3u);
}

TEST_F(FakePairingServiceTest, ScriptedAnswersComeInOrderThenTheDefault) {
  service_.Script("heartbeat", Reply{.Status = 503, .Body = "{}"});
  service_.Script("heartbeat", Reply{.Status = 400, .Body = R"({"error":"invalid_session"})"});
  service_.Script("heartbeat", Reply{.Status = 200, .Body = "{}", .Delay = 2s});
  service_.Script("stop", Reply{.Close = true});
  EXPECT_EQ(post("/api/pairing/device/heartbeat", "{}")->Status, 503);
  EXPECT_EQ(post("/api/pairing/device/heartbeat", "{}")->Body, R"({"error":"invalid_session"})");
  EXPECT_FALSE(post("/api/pairing/device/heartbeat", "{}", 300ms).has_value()) << "delayed past the deadline";
  EXPECT_EQ(post("/api/pairing/device/heartbeat", "{}")->Body, R"({"accepted":true})");
  EXPECT_FALSE(post("/api/pairing/device/stop", "{}").has_value()) << "connection dropped";
  EXPECT_EQ(post("/api/pairing/device/stop", "{}")->Body, R"({"stopped":true})");
}

}  // namespace
}  // namespace inkrelay::tools
