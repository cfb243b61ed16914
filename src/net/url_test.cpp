/*
 * Table-driven tests fix how the URL and header helpers behave. Query parsing keeps the first
 * value of a repeated key and drops pairs with bad escapes or separators. Path unescaping keeps
 * '+', while query unescaping turns it into a space. Request targets and HTTP URLs are split into
 * scheme, host, port, path and query. Each row runs under SCOPED_TRACE so a failure names its
 * input.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include "net/headers.h"

namespace inkrelay::net {
namespace {

// A whole pair is dropped when either side has a bad escape or the pair holds a ';', so
// "a=1;b=2&c=3" loses a but keeps c. Empty pairs from '&&' are skipped, and an empty key is still
// a key.
TEST(ParseQueryTest, KeepsFirstValuesAndDropsMalformedPairs) {
  struct Case {
    std::string raw;
    std::string key;
    bool has;
    std::string first;
  };
  // Has is false for dropped pairs, and Get then returns "". Checking both tells a missing key
  // from an empty value: "b=" has b with "".
  const Case cases[] = {
      {"a=1&a=2", "a", true, "1"},
      {"name=%E4%B8%AD+%E6%96%87.epub", "name", true, "中 文.epub"},
      {"b=&c", "b", true, ""},
      {"b=&c", "c", true, ""},
      {"=v", "", true, "v"},
      {"x=%zz&y=2", "x", false, ""},
      {"x=%zz&y=2", "y", true, "2"},
      {"a=%2", "a", false, ""},
      {"%zz=1", "%zz", false, ""},
      {"a=1;b=2&c=3", "a", false, ""},
      {"a=1;b=2&c=3", "c", true, "3"},
      {"&&a=1&", "a", true, "1"},
      {"ticket=a%2Bb%3D", "ticket", true, "a+b="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw + " key " + c.key);
    Values v = ParseQuery(c.raw);
    EXPECT_EQ(v.Has(c.key), c.has);
    EXPECT_EQ(v.Get(c.key), c.first);
  }
  // All keeps every value of a repeated key in input order, while Get above returns only the
  // first.
  EXPECT_EQ(ParseQuery("a=1&a=2").All("a"), (std::vector<std::string>{"1", "2"}));
}

// Error texts quote the faulty escape as written: a non-hex digit, a pair cut short at the end, or
// a non-printable byte shown in \x form.
TEST(UnescapeTest, PathKeepsPlusAndReportsBadEscapes) {
  EXPECT_EQ(PathUnescape("/a%2Fb+c%20d").value(), "/a/b+c d");
  EXPECT_EQ(QueryUnescape("a+b%2B").value(), "a b+");
  EXPECT_EQ(PathUnescape("/a%zzb").error().text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(PathUnescape("/a%4").error().text(), "invalid URL escape \"%4\"");
  EXPECT_EQ(QueryUnescape("%").error().text(), "invalid URL escape \"%\"");
  EXPECT_EQ(QueryUnescape("%\xff").error().text(), "invalid URL escape \"%\\xff\"");
}

// Only letters, digits and -_.~ pass through unchanged. A space becomes '+', and every other byte,
// each UTF-8 byte included, is percent-encoded, so unescaping restores input that holds '+' and
// '%'.
TEST(QueryEscapeTest, EscapesAllButUnreserved) {
  EXPECT_EQ(QueryEscape("a b/c?&=中-_.~"), "a+b%2Fc%3F%26%3D%E4%B8%AD-_.~");
  EXPECT_EQ(QueryUnescape(QueryEscape("x+y z%")).value(), "x+y z%");
}

// The path is decoded but RawQuery stays raw. In absolute form, Host carries the port and %64 in
// the path is decoded. Targets without a leading slash, with user info, with bad escapes or with a
// non-http scheme are refused.
TEST(ParseRequestTargetTest, Forms) {
  auto origin = ParseRequestTarget("/api/upload?ticket=t&name=a%20b");
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->Path, "/api/upload");
  EXPECT_EQ(origin->RawQuery, "ticket=t&name=a%20b");
  EXPECT_EQ(origin->Host, "");

  auto absolute = ParseRequestTarget("http://zrq-control:80/api/%64evice?x=1");
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->Host, "zrq-control:80");
  EXPECT_EQ(absolute->Path, "/api/device");
  EXPECT_EQ(absolute->RawQuery, "x=1");

  EXPECT_EQ(ParseRequestTarget("*").value().Path, "*");
  for (const char* bad : {"", "api/upload", "http:/x", "/a%zz", "http://u@h/", "mailto:x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRequestTarget(bad));
  }
}

// The scheme is lowercased, and the port defaults to 80 for http and 443 for https. An empty path
// becomes "/", RequestURI drops the fragment, and Hostname strips brackets.
TEST(ParseHTTPURLTest, AcceptsHttpAndHttps) {
  struct Case {
    std::string url, scheme, authority, host;
    uint16_t port;
    std::string target;
  };
  const Case cases[] = {
      {"http://zrq-control/api/device/stop", "http", "zrq-control", "zrq-control", 80,
       "/api/device/stop"},
      {"http://127.0.0.1:8181", "http", "127.0.0.1:8181", "127.0.0.1", 8181, "/"},
      {"HTTP://[::1]:9/x?y=1#frag", "http", "[::1]:9", "::1", 9, "/x?y=1"},
      {"https://pair.example?q", "https", "pair.example", "pair.example", 443, "/?q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseHTTPURL(c.url);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->RawAuthority, c.authority);
    EXPECT_EQ(Hostname(*u), c.host);
    EXPECT_EQ(PortOf(*u), c.port);
    EXPECT_EQ(RequestURI(*u), c.target);
  }
  for (const char* bad : {"ftp://h/", "http://u@h/", "http://h:0/", "http://h:99999/", "http:///x",
                          "http://h/a b", "http://[::1/", "/relative", "http://h:x/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHTTPURL(bad));
  }
}

// Host keeps its case and port as written but leaves out the user info, which URLWithoutFragment
// still puts back with the original escapes.
TEST(ParseURLTest, SplitsLikeTheBrowser) {
  auto u = ParseURL("HTTPS://user@Books.example:443/a%20b?x=1#frag%21");
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Host, "Books.example:443");
  EXPECT_EQ(u->Path, "/a b");
  EXPECT_EQ(u->RawQuery, "x=1");
  EXPECT_EQ(u->Fragment, "frag!");
  EXPECT_EQ(URLWithoutFragment(*u), "https://user@Books.example:443/a%20b?x=1");

  for (const char* bad : {"https://host:port/", "://x", "https://[::1/", "https://x/\n", "/c%2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseURL(bad));
  }
}

// A port is required, and IPv6 needs balanced brackets, which are removed from the returned host.
TEST(HostPortTest, Splits) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(SplitHostPort("127.0.0.1:5000"), (Pair{"127.0.0.1", "5000"}));
  EXPECT_EQ(SplitHostPort("[::1]:80"), (Pair{"::1", "80"}));
  for (const char* bad : {"127.0.0.1", "::1:80", "[::1:80", "a]:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitHostPort(bad));
  }
}

// Canonical keys capitalise each dash-separated word, and a name with a space comes back
// unchanged. Add merges differently cased keys into one Vary field, Set replaces all its values,
// and a missing key gives "".
TEST(HeadersTest, CaseInsensitiveMultiValued) {
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-content-type-options"), "X-Content-Type-Options");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");

  Headers h;
  h.Add("vary", "Origin");
  h.Add("VARY", "Accept");
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("Vary"), "Origin");
  EXPECT_EQ(h.Values("vary"), (std::vector<std::string>{"Origin", "Accept"}));
  EXPECT_EQ(h.Fields().front().Name, "Vary");
  h.Set("vary", "Cookie");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string>{"Cookie"}));
  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Missing"), "");
}

}  // namespace
}  // namespace inkrelay::net
