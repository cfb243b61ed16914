#include "receiver/http_front.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "build_config.h"
#include "receiver/test_support.h"

namespace inkrelay::receiver {
namespace {

using base::Error;

TEST(RepliesTest, NotFoundIsPlainText) {
  Reply r = notFoundReply();
  EXPECT_EQ(r.Status, 404);
  EXPECT_EQ(r.Header, (Headers{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
  EXPECT_EQ(r.Body, "Not found\n");
}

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

TEST(RepliesTest, APIErrorsShowOnlyTheirOwnAnswer) {
  Error api = Error::Api(409, "receiver_busy", "忙");
  Reply wrapped = apiErrorReply(Error::Wrap("upload", api), {});
  EXPECT_EQ(wrapped.Status, 409);
  EXPECT_EQ(wrapped.Body, "{\"error\":\"receiver_busy\",\"message\":\"忙\"}\n");

  Reply internal = apiErrorReply(Error::Text("open /secret/path: permission denied"), {{"Vary", "Origin"}});
  EXPECT_EQ(internal.Status, 500);
  EXPECT_EQ(internal.Body, "{\"error\":\"internal_error\",\"message\":\"Kobo 接收端发生内部错误\"}\n");
  EXPECT_EQ(internal.Get("Vary"), "Origin");
}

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

TEST(AssetsTest, ServesEmbeddedFilesWithSecurityHeaders) {
  Reply index = assetReply("index.html");
  ASSERT_EQ(index.Status, 200);
  const char* source = std::getenv("INKRELAY_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(index.Body, testing::ReadFile(std::string(source) + "/web/index.html"));
  EXPECT_EQ(index.Header,
            (Headers{{"Cache-Control", "no-store"},
                     {"Content-Security-Policy",
                      "default-src 'self'; connect-src 'self'; img-src 'self' data:; script-src 'self'; "
                      "style-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
                     {"Content-Type", "text/html; charset=utf-8"},
                     {"Referrer-Policy", "no-referrer"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"X-Frame-Options", "DENY"}}));
  EXPECT_TRUE(index.Get("Access-Control-Allow-Origin").empty());

  for (const char* name : {"../CMakeLists.txt", "index.htm", "", "web/index.html"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(assetReply(name).Status, 404);
  }
}

TEST(AssetsTest, OnlyTheUpdatePageMayReachThePublicSite) {
  EXPECT_EQ(assetSecurityPolicy("receiver-update.html"),
            std::string("default-src 'self'; connect-src 'self' https://") + buildconfig::kPublicHost +
                "; img-src 'self' data:; script-src 'self'; style-src 'self'; base-uri 'none'; "
                "form-action 'self'; frame-ancestors 'none'");
  EXPECT_EQ(assetSecurityPolicy("receiver-update.js"), assetSecurityPolicy("index.html"));
}

TEST(PairingPageTest, IsTheFixedChinesePage) {
  Reply page = pairingPageReply();
  EXPECT_EQ(page.Get("Content-Security-Policy"),
            "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(page.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Get("Referrer-Policy"), "no-referrer");
  for (const char* part : {"lang=\"zh-CN\"", "<title>手机扫码传书</title>", "<h1>手机扫码传书</h1>",
                           "请让手机和 Kobo 连接同一个 Wi-Fi", "src=\"/pair.png\" alt=\"本次传书二维码\"",
                           "连续 1 小时没有操作后自动关闭<br>传输过程中不会关闭，文件只在局域网内直传",
                           "width=device-width"}) {
    EXPECT_NE(page.Body.find(part), std::string::npos) << part;
  }
  Reply image = pairingImageReply("PNGBYTES");
  EXPECT_EQ(image.Body, "PNGBYTES");
  EXPECT_EQ(image.Header, (Headers{{"Cache-Control", "no-store"},
                                   {"Content-Type", "image/png"},
                                   {"Referrer-Policy", "no-referrer"},
                                   {"X-Content-Type-Options", "nosniff"}}));
}

}  // namespace
}  // namespace inkrelay::receiver
