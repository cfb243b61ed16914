// The receiver over real loopback sockets: what a browser, a slow client or a
// broken one sees.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "receiver/server_fixture.h"
#include "testsupport/raw_http.h"

namespace inkrelay::receiver {
namespace {

using namespace std::chrono;
using SteadyTime = steady_clock::time_point;

using RawClient = testsupport::HttpConn;

// A minimal HTTP/1.1 GET. The Host header is required: the "no host" case below gets a 400 without
// it.
std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: kobo\r\n\r\n";
}

// The text before the first CRLF; if there is none, npos makes this the whole response.
std::string StatusLine(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

std::string Body(const std::string& response) {
  return response.substr(response.find("\r\n\r\n") + 4);
}

// Talks to the started server over raw loopback sockets, so malformed bytes and partial requests
// can be sent as they are.
class ServingTest : public testing::ServerFixture {
 protected:
  uint16_t Port() {
    std::string url = server->SessionSnapshot().LoopbackURL;
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  // One GET on a fresh connection.
  std::string Fetch(const std::string& target) {
    // A new connection per call, so a connection broken by an earlier step cannot affect it. A
    // missing response comes back as an empty string.
    RawClient client(Port());
    EXPECT_TRUE(client.Connected());
    EXPECT_TRUE(client.Send(Get(target)));
    return client.ReadResponse().value_or("");
  }
};

// Three requests go over one connection; each reply arriving shows that the connection stays open
// between requests.
TEST_F(ServingTest, AnswersBrowsersOverKeptAliveConnections) {
  ASSERT_TRUE(Started());
  RawClient client(Port());
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(Get("/health")));
  std::string health = client.ReadResponse().value_or("");
  EXPECT_EQ(StatusLine(health), "HTTP/1.1 200 OK");
  EXPECT_NE(health.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << health;
  EXPECT_EQ(Body(health), "{\"ok\":true,\"service\":\"inkrelay-receiver\"}\n");

  // The Origin matches the configured public origin, so it is echoed back along with the
  // private-network permission.
  ASSERT_TRUE(client.Send("GET /api/status?ticket=" + Ticket() +
                          " HTTP/1.1\r\nHost: kobo\r\nOrigin: https://books.example\r\n"
                          "Access-Control-Request-Private-Network: true\r\n\r\n"));
  std::string status = client.ReadResponse().value_or("");
  EXPECT_EQ(StatusLine(status), "HTTP/1.1 200 OK");
  EXPECT_NE(status.find("\r\nAccess-Control-Allow-Origin: https://books.example\r\n"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("\r\nAccess-Control-Allow-Private-Network: true\r\n"), std::string::npos);
  EXPECT_NE(Body(status).find("\"protocol\":\"zrq-receiver-api/v1\""), std::string::npos);

  ASSERT_TRUE(client.Send(Get("/pair.png")));
  std::string image = client.ReadResponse().value_or("");
  EXPECT_EQ(StatusLine(image), "HTTP/1.1 200 OK");
  // The image is served straight from the file written at start.
  EXPECT_EQ(Body(image), testing::ReadFile(server->config().PairingImageFile));
}

// An upload without a ticket is refused with 401 but still carries the CORS header, so a browser
// page can read the JSON error.
TEST_F(ServingTest, FeatureRoutesReachTheirHandlers) {
  ASSERT_TRUE(Started());
  RawClient client(Port());
  ASSERT_TRUE(
      client.Send("POST /api/upload HTTP/1.1\r\nHost: kobo\r\nOrigin: https://books.example\r\n"
                  "Content-Length: 0\r\n\r\n"));
  std::string reply = client.ReadResponse().value_or("");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(reply.find("\r\nAccess-Control-Allow-Origin: https://books.example\r\n"),
            std::string::npos);
  EXPECT_EQ(Body(reply), "{\"error\":\"invalid_ticket\",\"message\":\"连接票据无效或已经过期\"}\n");
}

// Each malformed request uses its own connection. The final /health shows the listener survived
// all of them.
TEST_F(ServingTest, MalformedRequestsGetAnHTTPErrorAndTheServerCarriesOn) {
  ASSERT_TRUE(Started());
  struct Case {
    const char* name;
    std::string bytes;
    const char* status;
  };
  const Case cases[] = {
      {"garbage", "\x16\x03\x01\x02\x00 not http\r\n\r\n", "HTTP/1.1 400"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: kobo\r\n\r\n", "HTTP/1.1 400"},
      {"no host", "GET /health HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"bad length", "POST /api/upload HTTP/1.1\r\nHost: kobo\r\nContent-Length: x\r\n\r\n",
       "HTTP/1.1 400"},
      {"huge header",
       "GET / HTTP/1.1\r\nHost: kobo\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"other version", "GET / HTTP/2.0\r\nHost: kobo\r\n\r\n", "HTTP/1.1 505"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawClient client(Port());
    ASSERT_TRUE(client.Connected());
    client.Send(tc.bytes);
    std::string response = client.ReadResponse().value_or("");
    EXPECT_TRUE(response.starts_with(tc.status)) << response;
  }
  EXPECT_EQ(StatusLine(Fetch("/health")), "HTTP/1.1 200 OK");
}

// The header time-out is measured on the receiver's fake steady clock, which only this loop
// advances, 500 ms per step. The cut must come after at least 9.5 s of fake time and before 13 s,
// however long the real waits take.
TEST_F(ServingTest, AClientTricklingItsHeaderIsCutAfterTenSeconds) {
  ASSERT_TRUE(Started());
  RawClient slow(Port());
  ASSERT_TRUE(slow.Connected());
  SteadyTime start = clock->Steady();
  ASSERT_TRUE(slow.Send("GET /health HTTP/1.1\r\nHost: kobo\r\n"));
  bool cut = false;
  // One header byte every half second of the receiver's clock: never idle for
  // long, never done. A close shows within a few milliseconds of the step.
  while (clock->Steady() - start < seconds(14)) {
    // A failed send and an observed close both count as the cut, since either may show first.
    if (!slow.Send("X") || slow.WaitClosed(milliseconds(20))) {
      cut = true;
      break;
    }
    clock->Advance(milliseconds(500));
  }
  auto elapsed = clock->Steady() - start;
  EXPECT_TRUE(cut);
  EXPECT_GE(elapsed, milliseconds(9500));
  EXPECT_LT(elapsed, seconds(13));
  EXPECT_EQ(StatusLine(Fetch("/health")), "HTTP/1.1 200 OK");
}

// With a cap of 4 waiting connections, 12 silent ones must leave exactly 4 open: 8 shed, the
// oldest first.
TEST_F(ServingTest, AFloodOfIdleConnectionsBeyondTheCapIsShedAndOthersAreServed) {
  env.MaxWaitingConnections = 4;
  ASSERT_TRUE(Started());
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(std::make_unique<RawClient>(Port()));
    ASSERT_TRUE(flood.back()->Connected());
  }
  // Silent connections past the cap are closed at once instead of piling up:
  // each newcomer displaces the oldest one still waiting.
  int shed = 0;
  for (auto& c : flood) shed += c->WaitClosed(milliseconds(200)) ? 1 : 0;
  EXPECT_EQ(shed, 8);

  // A client with a request is served during the flood, without waiting for
  // the header time-out.
  SteadyTime start = steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(StatusLine(Fetch("/health")), "HTTP/1.1 200 OK");
  EXPECT_LT(steady_clock::now() - start, seconds(2));
}

// Close must not wait for an upload still in flight, must close idle keep-alive connections, and
// must stop accepting new ones.
TEST_F(ServingTest, CloseCutsAnUploadInFlightAndEveryConnection) {
  ASSERT_TRUE(Started());
  RawClient idle(Port());
  ASSERT_TRUE(idle.Send(Get("/health")));
  ASSERT_TRUE(idle.ReadResponse());
  // An upload whose body is only half sent when the close begins: its file
  // would go with the staging directory, so it is not waited for.
  RawClient busy(Port());
  ASSERT_TRUE(busy.Send(
      testsupport::PostRequest("/api/upload?ticket=" + Ticket() + "&name=slow.epub", "abc", 6)));
  // Polls the log for up to 500 × 10 ms = 5 s until the receiver reports the upload as accepted,
  // so the close surely starts mid-body.
  for (int i = 0; i < 500 && !log.Has("upload stage=accepted file=\"slow.epub\""); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(log.Has("upload stage=accepted file=\"slow.epub\""));

  // A 10 s budget for Close; the half-sent upload must not use it up or turn into an error.
  auto budget = base::Context::WithTimeout(base::Context::Background(), seconds(10));
  base::Error closeErr = server->Close(budget.ctx);
  EXPECT_FALSE(closeErr) << closeErr;
  EXPECT_EQ(busy.ReadResponse().value_or(""), "") << "the upload got no reply";
  EXPECT_TRUE(idle.WaitClosed(seconds(2))) << "idle connections are closed";
  RawClient late(Port());
  // A connection after the close must fail to connect, fail to send, or get no response within 500
  // ms.
  EXPECT_FALSE(late.Connected() && late.Send(Get("/health")) &&
               late.ReadResponse(milliseconds(500)));
}

}  // namespace
}  // namespace inkrelay::receiver
