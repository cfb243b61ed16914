/*
 * Checks that ParseIP followed by IPString gives the canonical text, that IsIPv4 recognises mapped
 * addresses, and that text which is not a bare address is rejected.
 */
#include "net/ip.h"

#include <gtest/gtest.h>

namespace inkrelay::net {
namespace {

TEST(IPTest, ParsesAndWritesTheCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.0.9", "192.168.0.9"},
      {"::ffff:192.168.0.9", "192.168.0.9"},  // one address, one spelling
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::1", "::1"},
  };
  for (const auto& [text, canonical] : cases) {
    SCOPED_TRACE(text);
    auto ip = ParseIP(text);
    ASSERT_TRUE(ip);
    EXPECT_EQ(IPString(*ip), canonical);
  }
  EXPECT_TRUE(IsIPv4(*ParseIP("::ffff:10.0.0.1")));
  EXPECT_FALSE(IsIPv4(*ParseIP("::1")));
  // The rejected inputs are empty, a partial dotted address, brackets, a zone, a name and trailing
  // space.
  for (const char* bad : {"", "192.168.0", "[::1]", "fe80::1%wlan0", "host", "1.2.3.4 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIP(bad));
  }
}

}  // namespace
}  // namespace inkrelay::net
