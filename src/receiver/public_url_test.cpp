/*
 * Tests buildPublicURL. It checks the escaping of the local URL, that port, path and query are
 * kept while an old fragment is replaced, and that any setting lacking https or a host is refused.
 */
#include "receiver/public_url.h"

#include <gtest/gtest.h>

namespace inkrelay::receiver {
namespace {

TEST(BuildPublicURLTest, PutsTheLocalURLAndTicketInTheFragment) {
  auto link =
      buildPublicURL("https://books.example/", "http://192.168.0.9:8181", "AAECAwQFBgcICQoL");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(
      *link,
      "https://books.example/#localUrl=http%3A%2F%2F192.168.0.9%3A8181&ticket=AAECAwQFBgcICQoL");
}

TEST(BuildPublicURLTest, KeepsPathAndQueryAndReplacesAFragment) {
  auto link =
      buildPublicURL("https://books.example:8443/pair/?src=kobo#old", "http://10.0.0.2:1", "t-_");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(
      *link,
      "https://books.example:8443/pair/?src=kobo#localUrl=http%3A%2F%2F10.0.0.2%3A1&ticket=t-_");
}

TEST(BuildPublicURLTest, RefusesAnythingButAnHTTPSURLWithAHost) {
  for (const char* setting : {"http://books.example/", "https:///path", "books.example/", "",
                              "https://a b/", "https://x/%zz", "mailto:someone@books.example"}) {
    SCOPED_TRACE(setting);
    auto link = buildPublicURL(setting, "http://192.168.0.9:8181", "ticket");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), "invalid public URL \"" + std::string(setting) + "\"");
  }
}

}  // namespace
}  // namespace inkrelay::receiver
