#include "hub/hub_site.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "net/recorder.h"
#include "platform/filesystem.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::hub {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace ts = testsupport;

constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

class HubSiteTest : public ::testing::Test {
 protected:
  net::ResponseRecorder get(const std::string& target, const std::string& method = "GET") {
    auto r = net::NewRequest(method, target);
    EXPECT_TRUE(r) << target;
    net::ResponseRecorder w;
    if (r) site_.Serve(w, *r);
    return w;
  }

  // Every header whose name begins "Access-Control-".
  static std::vector<std::string> cors(const net::ResponseRecorder& w) {
    std::vector<std::string> names;
    for (const auto& f : w.HeaderMap.Fields()) {
      if (f.Name.starts_with("Access-Control-")) names.push_back(f.Name + ": " + f.Value);
    }
    return names;
  }

  ts::TempDir tmp_;
  const std::string releases_ = tmp_.path() + "/releases";
  platform::LinuxFileSystem fs_;
  HubSite site_{fs_, releases_};
};

TEST_F(HubSiteTest, PagesCarryThePolicyAndTheirModulesLoad) {
  struct Case {
    std::string path, embedded, type;
    bool page;
  };
  for (const Case& c : {
           Case{"/", "index.html", "text/html; charset=utf-8", true},
           Case{"/pairing/", "pairing.html", "text/html; charset=utf-8", true},
           Case{"/books-page.js", "books-page.js", "text/javascript; charset=utf-8", false},
           Case{"/handoff.js", "handoff.js", "text/javascript; charset=utf-8", false},
           Case{"/styles.css", "styles.css", "text/css; charset=utf-8", false},
       }) {
    SCOPED_TRACE(c.path);
    auto w = get(c.path);
    EXPECT_EQ(w.Status, 200);
    auto bytes = HubAsset(c.embedded);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(w.Body, *bytes);
    EXPECT_EQ(w.HeaderMap.Get("Content-Type"), c.type);
    EXPECT_EQ(w.HeaderMap.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.HeaderMap.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(w.HeaderMap.Get("Content-Security-Policy"), c.page ? kPagePolicy : "");
    EXPECT_THAT(cors(w), ::testing::IsEmpty());
  }
  // HEAD: the headers without the body.
  auto head = get("/", "HEAD");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(head.HeaderMap.Get("Content-Security-Policy"), kPagePolicy);
}

TEST_F(HubSiteTest, ThePagesUseNoInlineCodeTheirPolicyWouldBlock) {
  for (const char* page : {"index.html", "pairing.html"}) {
    SCOPED_TRACE(page);
    std::string html(*HubAsset(page));
    EXPECT_THAT(html, Not(HasSubstr("<script>")));
    EXPECT_THAT(html, Not(HasSubstr("<style")));
    EXPECT_THAT(html, Not(HasSubstr(" style=")));
    EXPECT_THAT(html, Not(HasSubstr(" onclick=")));
  }
}

TEST_F(HubSiteTest, PathsOutsideTheSiteAre404AndPairingRedirectsKeepingTheFragment) {
  for (const char* path : {"/missing.js", "/index.html", "/pairing.html", "/a/books.js", "/..",
                           "/../index.html", "/pairing/x", "/%2e%2e/handoff.js", "/web/hub.css"}) {
    SCOPED_TRACE(path);
    auto w = get(path);
    EXPECT_EQ(w.Status, 404);
    EXPECT_EQ(w.HeaderMap.Get("Content-Security-Policy"), "");
  }
  auto w = get("/pairing");
  EXPECT_EQ(w.Status, 308);
  EXPECT_EQ(w.HeaderMap.Get("Location"), "/pairing/");
}

TEST_F(HubSiteTest, OnlyGetAndHeadAreAnswered) {
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto w = get("/", method);
    EXPECT_EQ(w.Status, 405);
    EXPECT_EQ(w.HeaderMap.Get("Allow"), "GET, HEAD");
  }
}

TEST_F(HubSiteTest, TheReleaseCatalogueAndPackagesAreReadableFromAnyOriginAndNothingMore) {
  const std::string catalog = R"({"version":"0.5.0"})";
  const std::string package(70000, 'p');
  ASSERT_TRUE(ts::WriteFile(releases_ + "/latest.json", catalog));
  ASSERT_TRUE(ts::WriteFile(releases_ + "/inkrelay-0.5.0.zrqu", package));
  ASSERT_TRUE(ts::WriteFile(tmp_.path() + "/secret.zrqu", "secret"));
  std::filesystem::create_symlink(tmp_.path() + "/secret.zrqu", releases_ + "/linked.zrqu");

  struct Case {
    std::string path, body, type;
  };
  for (const Case& c :
       {Case{"/receiver-updates/latest.json", catalog, "application/json"},
        Case{"/receiver-updates/inkrelay-0.5.0.zrqu", package, "application/octet-stream"}}) {
    SCOPED_TRACE(c.path);
    auto w = get(c.path);
    EXPECT_EQ(w.Status, 200);
    EXPECT_EQ(w.Body, c.body);
    EXPECT_EQ(w.HeaderMap.Get("Content-Type"), c.type);
    EXPECT_EQ(w.HeaderMap.Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_THAT(cors(w), ::testing::ElementsAre("Access-Control-Allow-Origin: *"));
  }
  for (const char* path :
       {"/receiver-updates/missing.zrqu", "/receiver-updates/latest.txt",
        "/receiver-updates/notes.md", "/receiver-updates/../secret.zrqu",
        "/receiver-updates/%2e%2e%2fsecret.zrqu", "/receiver-updates/linked.zrqu",
        "/receiver-updates/", "/receiver-updates/a%20b.zrqu"}) {
    SCOPED_TRACE(path);
    auto w = get(path);
    EXPECT_EQ(w.Status, 404);
    EXPECT_THAT(cors(w), ::testing::IsEmpty());
  }
  EXPECT_EQ(get("/receiver-updates/latest.json", "POST").Status, 405);
}

TEST(HubSiteWithoutReleases, TheCatalogueIs404) {
  platform::LinuxFileSystem fs;
  HubSite site(fs, "");
  auto r = net::NewRequest("GET", "/receiver-updates/latest.json");
  ASSERT_TRUE(r);
  net::ResponseRecorder w;
  site.Serve(w, *r);
  EXPECT_EQ(w.Status, 404);
}

}  // namespace
}  // namespace inkrelay::hub
