/*
 * Tests the receiver's HTTP front in two groups. The first group calls the free reply builders
 * directly: the 404, JSON and API-error replies, the CORS set, the ticket comparison, the embedded
 * assets and their policies, and the pairing page. The second group uses RouteTest, whose fixture
 * starts a real server. It feeds Route hand-built RequestViews and checks whether each Answer is a
 * finished Reply or a FeatureCall. Any config or environment change has to come before Started,
 * because Started builds the server from them.
 */
#include "receiver/http_front.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "build_config.h"
#include "receiver/server_fixture.h"
#include "receiver/test_support.h"

namespace inkrelay::receiver {
namespace {

using base::Error;

// Headers is a vector, so this comparison pins the exact names, values and order of the headers.
TEST(RepliesTest, NotFoundIsPlainText) {
  Reply r = notFoundReply();
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Header, (Headers{{"Content-Type", "text/plain; charset=utf-8"},
                               {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(r.Body, "Not found\n");
}

// The CORS entries come first. A fixed header replaces a CORS entry with the same name in place,
// so "Cache-Control" keeps its second position but takes the value "no-store". The body's keys
// come out sorted ("alpha" before "zeta") whatever order they were given in, and non-ASCII text is
// written as raw UTF-8, not escaped.
TEST(RepliesTest, JSONReplyCarriesCorsThenFixedHeaders) {
  CorsHeaders cors = {{"Vary", "Origin"}, {"Cache-Control", "overridden"}};
  Reply r = jsonReply(201, base::Json{{"zeta", 1}, {"alpha", "中文"}}, cors);
  EXPECT_EQ(r.Status, 201);
  EXPECT_EQ(r.Header, (Headers{{"Vary", "Origin"},
                               {"Cache-Control", "no-store"},
                               {"Content-Type", "application/json; charset=utf-8"},
                               {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(r.Body, "{\"alpha\":\"中文\",\"zeta\":1}\n");
}

// A wrapped API error still shows its own status, code and message. A plain text error becomes the
// fixed 500 answer, so its file path never reaches the body, yet the CORS set is still attached.
TEST(RepliesTest, APIErrorsShowOnlyTheirOwnAnswer) {
  Error api = Error::Api(409, "receiver_busy", "忙");
  Reply wrapped = apiErrorReply(Error::Wrap("upload", api), {});
  EXPECT_EQ(wrapped.Status, 409);
  EXPECT_EQ(wrapped.Body, "{\"error\":\"receiver_busy\",\"message\":\"忙\"}\n");

  Reply internal =
      apiErrorReply(Error::Text("open /secret/path: permission denied"), {{"Vary", "Origin"}});
  EXPECT_EQ(internal.Status, 500);
  EXPECT_EQ(internal.Body,
            "{\"error\":\"internal_error\",\"message\":\"Kobo 接收端发生内部错误\"}\n");
  EXPECT_EQ(internal.Get("Vary"), "Origin");
}

// There are no headers when the origin is not allowed or when the request has no Origin. The
// private-network grant is appended last, and only for the exact lowercase value "true"; "TRUE"
// does not get it.
TEST(CorsTest, OnlyAnAllowedOriginGetsHeaders) {
  RequestView r;
  r.Origin = "https://books.example";
  EXPECT_TRUE(corsHeadersFor(r, false).empty());
  EXPECT_TRUE(corsHeadersFor(RequestView{}, true).empty());

  struct Case {
    const char* ask;
    bool privateNetwork;
  };
  for (const Case& tc : {Case{"", false}, Case{"TRUE", false}, Case{"true", true}}) {
    SCOPED_TRACE(tc.ask);
    r.RequestPrivateNetwork = tc.ask;
    Headers want = {{"Access-Control-Allow-Headers", "content-type"},
                    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                    {"Access-Control-Max-Age", "600"},
                    {"Vary", "Origin"},
                    {"Access-Control-Allow-Origin", "https://books.example"}};
    if (tc.privateNetwork) want.emplace_back("Access-Control-Allow-Private-Network", "true");
    EXPECT_EQ(corsHeadersFor(r, true), want);
  }
}

// The cases differ in the last byte, the first byte, by one missing character and by one extra
// character. Each mismatch is refused, which covers both the byte comparison and the length check.
TEST(TicketTest, MatchesOnlyTheExactTicket) {
  const std::string ticket = "AAECAwQFBgcICQoL";
  struct Case {
    std::string presented;
    bool want;
  };
  const Case cases[] = {
      {ticket, true},
      {"", false},
      {"AAECAwQFBgcICQoM", false},  // last byte differs
      {"BAECAwQFBgcICQoL", false},  // first byte differs
      {"AAECAwQFBgcICQo", false},
      {ticket + "x", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.presented);
    EXPECT_EQ(ticketMatches(tc.presented, ticket), tc.want);
  }
  EXPECT_FALSE(ticketMatches("", ""));
}

// The index body must match the file on disk byte for byte. Assets carry security headers but
// never an Allow-Origin header.
TEST(AssetsTest, ServesEmbeddedFilesWithSecurityHeaders) {
  Reply index = assetReply("index.html");
  ASSERT_EQ(index.Status, 200);
  EXPECT_EQ(index.Body, testing::ReadFile(INKRELAY_WEB_DIR "/index.html"));
  EXPECT_EQ(
      index.Header,
      (Headers{{"Cache-Control", "no-store"},
               {"Content-Security-Policy",
                "default-src 'self'; connect-src 'self'; img-src 'self' data:; script-src 'self'; "
                "style-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
               {"Content-Type", "text/html; charset=utf-8"},
               {"Referrer-Policy", "no-referrer"},
               {"X-Content-Type-Options", "nosniff"},
               {"X-Frame-Options", "DENY"}}));
  EXPECT_TRUE(index.Get("Access-Control-Allow-Origin").empty());

  // A traversal, a near-miss name, an empty name and a name with a directory prefix are all
  // outside the servable set.
  for (const char* name : {"../CMakeLists.txt", "index.htm", "", "web/index.html"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(assetReply(name).Status, 404);
  }
}

// A file of web/ without a route is a blank page in the browser.
TEST(AssetsTest, EveryFileOfTheWebDirectoryIsServedAtItsPath) {
  // The loop counts files so that an empty or missing web directory cannot pass the test
  // vacuously. The two pages are mapped to their route paths; every other file is expected at
  // "/<name>".
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(INKRELAY_WEB_DIR)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++files;
    std::string path = "/" + name;
    if (name == "index.html") path = "/";
    if (name == "receiver-update.html") path = "/receiver-update";
    auto asset = AssetForPath(path);
    ASSERT_TRUE(asset.has_value());
    Reply reply = assetReply(*asset);
    ASSERT_EQ(reply.Status, 200);
    // handoff.js is served with the build's public host written into it.
    if (name != "handoff.js") {
      EXPECT_EQ(reply.Body, testing::ReadFile(entry.path().string()));
    }
  }
  EXPECT_GT(files, 0);
  // The pages are not reachable under their own file names, and prefixed, traversing, unknown and
  // empty paths resolve to nothing.
  for (const char* path : {"/index.html", "/receiver-update.html", "/web/app.js",
                           "/../CMakeLists.txt", "/nothing.js", ""}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(AssetForPath(path).has_value());
  }
}

// Only the update page's policy adds the build's public host to connect-src. Even the update
// page's own script gets the same policy as index.html.
TEST(AssetsTest, OnlyTheUpdatePageMayReachThePublicSite) {
  EXPECT_EQ(assetSecurityPolicy("receiver-update.html"),
            std::string("default-src 'self'; connect-src 'self' https://") +
                buildconfig::kPublicHost +
                "; img-src 'self' data:; script-src 'self'; style-src 'self'; base-uri 'none'; "
                "form-action 'self'; frame-ancestors 'none'");
  EXPECT_EQ(assetSecurityPolicy("receiver-update.js"), assetSecurityPolicy("index.html"));
}

// The pairing page's policy is stricter than the assets' policy: default-src 'none', images from
// self, and inline style only. The body is checked for each fixed fragment rather than compared
// whole.
TEST(PairingPageTest, IsTheFixedChinesePage) {
  Reply page = pairingPageReply();
  EXPECT_EQ(page.Get("Content-Security-Policy"),
            "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; "
            "form-action 'none'");
  EXPECT_EQ(page.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Get("Referrer-Policy"), "no-referrer");
  for (const char* part :
       {"lang=\"zh-CN\"", "<title>手机扫码传书</title>", "<h1>手机扫码传书</h1>",
        "请让手机和 Kobo 连接同一个 Wi-Fi", "src=\"/pair.png\" alt=\"本次传书二维码\"",
        "连续 1 小时没有操作后自动关闭<br>传输过程中不会关闭，文件只在局域网内直传",
        "width=device-width"}) {
    EXPECT_NE(page.Body.find(part), std::string::npos) << part;
  }
  // The image reply passes the given bytes through unchanged and adds no Content-Security-Policy.
  Reply image = pairingImageReply("PNGBYTES");
  EXPECT_EQ(image.Body, "PNGBYTES");
  EXPECT_EQ(image.Header, (Headers{{"Cache-Control", "no-store"},
                                   {"Content-Type", "image/png"},
                                   {"Referrer-Policy", "no-referrer"},
                                   {"X-Content-Type-Options", "nosniff"}}));
}

}  // namespace
}  // namespace inkrelay::receiver

namespace inkrelay::receiver {
namespace {

class RouteTest : public testing::ServerFixture {
 protected:
  // This extra origin is set in the constructor so it is already in config when Started builds the
  // server.
  RouteTest() { config.AllowedOrigins = {"https://extra.example"}; }

  // The remote address is fixed to loopback, and RequestPrivateNetwork is left empty, so no answer
  // here carries the private-network grant.
  Answer Ask(std::string method, std::string path, std::string origin = "",
             std::string query = "") {
    RequestView r;
    r.Method = std::move(method);
    r.Path = std::move(path);
    r.Origin = std::move(origin);
    r.RawQuery = std::move(query);
    r.RemoteAddr = "127.0.0.1:50000";
    return server->Route(r);
  }
  // When the answer is a FeatureCall, the test is marked failed and an empty default Reply is
  // returned, so the caller's later checks still run instead of crashing on std::get.
  Reply AskReply(std::string method, std::string path, std::string origin = "",
                 std::string query = "") {
    Answer a = Ask(std::move(method), std::move(path), std::move(origin), std::move(query));
    if (!std::holds_alternative<Reply>(a)) {
      ADD_FAILURE() << "routed to a feature";
      return {};
    }
    return std::get<Reply>(a);
  }
  // The ticket goes in the raw query as "ticket=<value>"; an empty ticket sends "ticket=".
  Reply Status(const std::string& ticket) {
    return AskReply("GET", "/api/status", "", "ticket=" + ticket);
  }
};

// Device routes are handed to their features even when the request is an OPTIONS from an unknown
// origin, and they come with an empty CORS set. This shows they are matched before any origin
// check.
TEST_F(RouteTest, DeviceRoutesComeBeforeTheOriginPolicy) {
  ASSERT_TRUE(Started());
  struct Case {
    const char* path;
    Feature want;
  };
  for (const Case& tc : {Case{"/api/device/draw-qr", Feature::DrawQRCode},
                         Case{"/api/device/stop", Feature::DeviceStop},
                         Case{"/api/device/adding-code", Feature::ConnectionDisplay}}) {
    SCOPED_TRACE(tc.path);
    Answer a = Ask("OPTIONS", tc.path, "https://evil.example");
    ASSERT_TRUE(std::holds_alternative<FeatureCall>(a));
    EXPECT_EQ(std::get<FeatureCall>(a).Which, tc.want);
    EXPECT_TRUE(std::get<FeatureCall>(a).Cors.empty());
  }
}

// An unknown origin gets the same 403 JSON answer on known paths, on unknown paths and on
// preflights, with no Allow-Origin header. A request with no Origin passes the check.
TEST_F(RouteTest, UnknownOriginsAreRefusedEverywhereElse) {
  ASSERT_TRUE(Started());
  for (const char* path : {"/health", "/api/status", "/api/upload", "/", "/nowhere"}) {
    SCOPED_TRACE(path);
    Reply r = AskReply("GET", path, "https://evil.example");
    EXPECT_EQ(r.Status, 403);
    EXPECT_EQ(r.Body,
              "{\"error\":\"origin_not_allowed\",\"message\":\"当前网页来源没有传书权限\"}\n");
    EXPECT_TRUE(r.Get("Access-Control-Allow-Origin").empty());
    EXPECT_EQ(AskReply("OPTIONS", path, "https://evil.example").Status, 403);
  }
  Reply health = AskReply("GET", "/health");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, "{\"ok\":true,\"service\":\"inkrelay-receiver\"}\n");
  EXPECT_EQ(health.Get("Cache-Control"), "no-store");
}

TEST_F(RouteTest, AllowedOriginsGetCorsAndPreflights) {
  ASSERT_TRUE(Started());
  Session s = server->SessionSnapshot();
  std::string port = s.LoopbackURL.substr(s.LoopbackURL.rfind(':') + 1);
  for (const std::string& origin :
       {std::string("https://extra.example"), std::string("https://books.example"), s.LocalURL,
        s.LoopbackURL, "http://localhost:" + port}) {
    SCOPED_TRACE(origin);
    Reply preflight = AskReply("OPTIONS", "/api/upload", origin);
    EXPECT_EQ(preflight.Status, 204);
    EXPECT_EQ(preflight.Body, "");
    EXPECT_EQ(preflight.Get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(preflight.Get("Cache-Control"), "no-store");
    EXPECT_EQ(AskReply("GET", "/health", origin).Get("Access-Control-Allow-Origin"), origin);
  }
  // A preflight with no Origin still gets 204, but its only header is Cache-Control.
  Reply bare = AskReply("OPTIONS", "/anything");
  EXPECT_EQ(bare.Status, 204);
  EXPECT_EQ(bare.Header, (Headers{{"Cache-Control", "no-store"}}));
  // Localhost on a different port and an origin with a trailing slash are both refused, because
  // origins are compared as exact text.
  EXPECT_EQ(AskReply("GET", "/health", "http://localhost:1").Status, 403);
  EXPECT_EQ(AskReply("GET", "/health", "https://books.example/").Status, 403)
      << "origins compare as exact text";
}

// Each feature route gets the same CORS set that corsHeadersFor builds for that origin with no
// private-network request. The update route also matches DELETE and paths below its prefix.
TEST_F(RouteTest, FeatureRoutesCarryTheCorsSet) {
  ASSERT_TRUE(Started());
  struct Case {
    const char* method;
    const char* path;
    Feature want;
  };
  for (const Case& tc : {Case{"DELETE", "/api/receiver-update", Feature::ReceiverUpdate},
                         Case{"GET", "/api/receiver-update/prepare/x", Feature::ReceiverUpdate},
                         Case{"POST", "/api/upload", Feature::Upload},
                         Case{"POST", "/api/session/complete", Feature::SessionComplete}}) {
    SCOPED_TRACE(tc.path);
    Answer a = Ask(tc.method, tc.path, "https://books.example");
    ASSERT_TRUE(std::holds_alternative<FeatureCall>(a));
    EXPECT_EQ(std::get<FeatureCall>(a).Which, tc.want);
    RequestView browser;
    browser.Origin = "https://books.example";
    EXPECT_EQ(std::get<FeatureCall>(a).Cors, corsHeadersFor(browser, true));
  }
}

// Matching is exact on both method and path: HEAD, a trailing slash, the pages' file names and the
// lowercase "get" all fall through to 404. GET "/" still serves the index page.
TEST_F(RouteTest, WrongMethodsAndUnknownPathsAreNotFound) {
  ASSERT_TRUE(Started());
  struct Case {
    const char* method;
    const char* path;
  };
  for (const Case& tc :
       {Case{"POST", "/api/status"}, Case{"GET", "/api/upload"}, Case{"HEAD", "/health"},
        Case{"GET", "/health/"}, Case{"GET", "/api/session/complete"}, Case{"POST", "/"},
        Case{"GET", "/index.html"}, Case{"POST", "/app.js"}, Case{"get", "/health"}}) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    Reply r = AskReply(tc.method, tc.path);
    EXPECT_EQ(r.Status, 404);
    EXPECT_EQ(r.Body, "Not found\n");
  }
  Reply index = AskReply("GET", "/");
  EXPECT_EQ(index.Status, 200);
  EXPECT_EQ(index.Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(RouteTest, StatusNeedsALiveTicket) {
  ASSERT_TRUE(Started());
  std::string ticket = Ticket();
  std::string wrong = ticket;
  // The last character is swapped for 'A', or for 'B' if it already was 'A'. This always yields a
  // ticket of the same length that differs only at the end.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  const std::string refused =
      "{\"error\":\"invalid_ticket\",\"message\":\"连接票据无效或已经过期\"}\n";
  for (const std::string& t : {wrong, std::string(), ticket.substr(1)}) {
    SCOPED_TRACE(t);
    Reply r = Status(t);
    EXPECT_EQ(r.Status, 401);
    EXPECT_EQ(r.Body, refused);
  }
  EXPECT_EQ(Status(ticket).Status, 200);

  // The clock is advanced just past one hour with no activity, and the session's own ticket is
  // then refused.
  clock->Advance(std::chrono::hours(1) + std::chrono::nanoseconds(1));
  EXPECT_EQ(Status(ticket).Status, 401) << "an expired idle session refuses its own ticket";
}

TEST_F(RouteTest, StatusDuringALongOperationStaysValid) {
  ASSERT_TRUE(Started());
  // The assertion expects beginOperation to return false here; the running operation must keep the
  // session from expiring after two hours and report "active":true.
  ASSERT_FALSE(server->beginOperation());
  clock->Advance(std::chrono::hours(2));
  Reply r = Status(Ticket());
  EXPECT_EQ(r.Status, 200);
  EXPECT_NE(r.Body.find("\"active\":true"), std::string::npos) << r.Body;
}

// Every field is pinned in sorted key order. An idle receiver reports "active":false and lists
// exactly two capabilities.
TEST_F(RouteTest, StatusDescribesTheReceiver) {
  ASSERT_TRUE(Started());
  Reply r = Status(Ticket());
  ASSERT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body,
            "{\"acceptedExtensions\":[\".epub\",\".txt\",\".cbz\"],\"active\":false,"
            "\"capabilities\":[\"book-upload/v1\",\"confirmed-publication/v1\"],"
            "\"device\":{\"id\":\"device-0123456789abcdef\",\"model\":\"Kobo Libra "
            "2\",\"name\":\"Libra 2\"},"
            "\"expiresAt\":\"2026-01-01T01:00:00Z\",\"maxBytes\":524288000,\"protocol\":\"zrq-"
            "receiver-api/v1\","
            "\"remainingBytes\":1073741824,\"version\":\"1.2.3\"}\n");
  EXPECT_EQ(r.Get("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(RouteTest, StatusCapabilitiesAndFreeSpaceFollowTheReceiver) {
  config.KeepReceiving = true;
  // This filesystem wraps the real one, but its free-space probe always fails.
  env.FS = std::make_shared<testing::FreeSpaceFS>(real, [](const std::string&) {
    return base::Result<uint64_t>(base::Fail(Error::Text("statfs failed")));
  });
  ASSERT_TRUE(Started());
  Reply r = Status(Ticket());
  ASSERT_EQ(r.Status, 200);
  // KeepReceiving adds a third capability after the first two.
  EXPECT_NE(r.Body.find("\"capabilities\":[\"book-upload/v1\",\"confirmed-publication/"
                        "v1\",\"continuous-batches/v1\"]"),
            std::string::npos)
      << r.Body;
  // A failed probe drops only the remainingBytes key; the status still answers 200.
  EXPECT_EQ(r.Body.find("remainingBytes"), std::string::npos) << "left out when the probe fails";
}

TEST_F(RouteTest, PairingPagesAreForTheDeviceItself) {
  config.AdvertiseHost = "192.0.2.10";
  ASSERT_TRUE(Started());
  struct Case {
    const char* remote;
    bool allowed;
  };
  // Loopback (any 127.x address or ::1) and the advertised host, including its IPv4-mapped IPv6
  // form, are allowed. Another host, an address without a port, a hostname and malformed text all
  // get 404.
  const Case cases[] = {
      {"127.0.0.1:5000", true},   {"127.8.9.10:1", true},          {"[::1]:5000", true},
      {"192.0.2.10:40000", true}, {"[::ffff:192.0.2.10]:1", true}, {"192.0.2.11:40000", false},
      {"192.0.2.10", false},      {"kobo.local:80", false},        {"@", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.remote);
    // Both the page and its image follow the same remote-address rule.
    for (bool image : {false, true}) {
      RequestView r;
      r.Method = "GET";
      r.Path = image ? "/pair.png" : "/pair";
      r.RemoteAddr = tc.remote;
      Answer a = server->Route(r);
      ASSERT_TRUE(std::holds_alternative<Reply>(a));
      const Reply& reply = std::get<Reply>(a);
      EXPECT_EQ(reply.Status, tc.allowed ? 200 : 404);
      if (tc.allowed) {
        EXPECT_EQ(reply.Get("Content-Type"), image ? "image/png" : "text/html; charset=utf-8");
        if (image) {
          EXPECT_EQ(reply.Body, testing::ReadFile(server->config().PairingImageFile));
        }
      }
      std::string line = "pairing request path=" + r.Path + " remote=" + tc.remote +
                         " allowed=" + (tc.allowed ? "true" : "false");
      // Every pairing request writes a log line with its path, its remote address and the outcome,
      // whether the request was allowed or refused.
      EXPECT_TRUE(log.Lines().back().ends_with(line + "\n")) << log.Lines().back();
    }
  }
}

}  // namespace
}  // namespace inkrelay::receiver
