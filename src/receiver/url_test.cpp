/*
 * Tests for the receiver's URL helpers. buildPublicURL must keep the public URL's scheme, host,
 * port, path and query, drop any fragment, and append a fragment holding the percent-encoded local
 * URL and the ticket. ParseURL must lower-case only the scheme, decode path and fragment, and let
 * URLWithoutFragment rebuild the URL from the raw parts. SplitHostPort must require a port and
 * brackets around an IPv6 host.
 */
#include "receiver/url.h"

#include <gtest/gtest.h>

namespace inkrelay::receiver {
namespace {

// The local URL's ":" and "/" become "%3A" and "%2F", while the ticket's letters and digits pass
// through as they are.
TEST(BuildPublicURLTest, PutsTheLocalURLAndTicketInTheFragment) {
  auto link =
      buildPublicURL("https://books.example/", "http://192.168.0.9:8181", "AAECAwQFBgcICQoL");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(
      *link,
      "https://books.example/#localUrl=http%3A%2F%2F192.168.0.9%3A8181&ticket=AAECAwQFBgcICQoL");
}

// The port, path and query survive and "#old" is replaced; "-" and "_" in the ticket need no
// escaping.
TEST(BuildPublicURLTest, KeepsPathAndQueryAndReplacesAFragment) {
  auto link =
      buildPublicURL("https://books.example:8443/pair/?src=kobo#old", "http://10.0.0.2:1", "t-_");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(
      *link,
      "https://books.example:8443/pair/?src=kobo#localUrl=http%3A%2F%2F10.0.0.2%3A1&ticket=t-_");
}

TEST(BuildPublicURLTest, RefusesAnythingButAnHTTPSURLWithAHost) {
  // Each setting fails differently: plain http, an empty host, no scheme, empty text, a space in
  // the host, a bad escape, a non-https scheme; the error always quotes the setting verbatim.
  for (const char* setting : {"http://books.example/", "https:///path", "books.example/", "",
                              "https://a b/", "https://x/%zz", "mailto:someone@books.example"}) {
    SCOPED_TRACE(setting);
    auto link = buildPublicURL(setting, "http://192.168.0.9:8181", "ticket");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().text(), "invalid public URL \"" + std::string(setting) + "\"");
  }
}

TEST(ParseURLTest, SplitsLikeTheBrowser) {
  auto u = ParseURL("HTTPS://user@Books.example:443/a%20b?x=1#frag%21");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Host, "Books.example:443");
  EXPECT_EQ(u->Path, "/a b");
  EXPECT_EQ(u->RawQuery, "x=1");
  EXPECT_EQ(u->Fragment, "frag!");
  // The raw path keeps "%20" and the host keeps its case, so the URL is written back as it came in
  // apart from the scheme.
  EXPECT_EQ(URLWithoutFragment(*u), "https://user@Books.example:443/a%20b?x=1");

  // A non-numeric port, an empty scheme, an unclosed bracket, a control character and a truncated
  // escape each give an error.
  for (const char* bad : {"https://host:port/", "://x", "https://[::1/", "https://x/\n", "/c%2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseURL(bad));
  }
}

TEST(HostPortTest, Splits) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(SplitHostPort("127.0.0.1:5000"), (Pair{"127.0.0.1", "5000"}));
  EXPECT_EQ(SplitHostPort("[::1]:80"), (Pair{"::1", "80"}));
  // No port, an unbracketed IPv6 address and unbalanced brackets all give nullopt.
  for (const char* bad : {"127.0.0.1", "::1:80", "[::1:80", "a]:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitHostPort(bad));
  }
}

}  // namespace
}  // namespace inkrelay::receiver
