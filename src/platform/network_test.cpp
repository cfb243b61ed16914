#include "platform/network.h"
#include "testsupport/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

namespace inkrelay::platform {
namespace {

// Builds the IPv4-mapped IPv6 form ::ffff:a.b.c.d.
IPBytes mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(DetectLANIPv4Test, FiltersAndOrders) {
  const IPBytes v6LinkLocal = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The IPv4 bytes follow twelve zero bytes instead of the ::ffff prefix, so asIPv4 rejects this
  // address.
  const IPBytes v6Compat = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 9};  // not mapped
  struct Case {
    std::string name;
    std::vector<NetworkInterface> ifaces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"skips down and loopback interfaces",
       {{"lo", true, true, {{127, 0, 0, 1}, {10, 1, 1, 1}}},
        {"eth0", false, false, {{192, 168, 0, 2}}},
        {"wlan0", true, false, {{192, 168, 1, 5}}}},
       {"192.168.1.5"}},
      {"skips loopback, link-local and non-IPv4 addresses",
       {{"wlan0",
         true,
         false,
         {{127, 1, 2, 3}, {169, 254, 3, 4}, v6LinkLocal, v6Compat, {1, 2, 3}, {169, 253, 0, 1}}}},
       {"169.253.0.1"}},
      {"IPv4-mapped IPv6 counts as IPv4",
       {{"wlan0",
         true,
         false,
         {mapped(10, 0, 0, 7), mapped(127, 0, 0, 1), mapped(169, 254, 0, 1)}}},
       {"10.0.0.7"}},
      {"discovery order, first occurrence wins",
       {{"wlan0", true, false, {{192, 168, 1, 5}, {10, 0, 0, 1}}},
        {"usb0", true, false, {{172, 16, 0, 1}, mapped(192, 168, 1, 5), {10, 0, 0, 1}}},
        {"eth0", true, false, {{255, 255, 255, 255}, {0, 0, 0, 0}}}},
       {"192.168.1.5", "10.0.0.1", "172.16.0.1", "255.255.255.255", "0.0.0.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeInterfaceLister lister(c.ifaces);
    auto got = DetectLANIPv4(lister);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(DetectLANIPv4Test, ReturnsListerError) {
  // The expected text assumes ErrnoError renders EACCES as "permission denied" after the operation
  // and a colon.
  testsupport::FakeInterfaceLister lister(base::Fail(base::ErrnoError("list network interfaces", EACCES)));
  auto got = DetectLANIPv4(lister);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "list network interfaces: permission denied");
}

// Relies on the host having a loopback interface named "lo" that is up and holds 127.0.0.1.
TEST(LinuxInterfaceListerTest, ReportsTheLoopbackInterface) {
  LinuxInterfaceLister lister;
  auto ifaces = lister.List();
  ASSERT_TRUE(ifaces) << ifaces.error();
  auto lo = std::find_if(ifaces->begin(), ifaces->end(),
                         [](const NetworkInterface& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, ifaces->end());
  EXPECT_TRUE(lo->Up);
  EXPECT_TRUE(lo->Loopback);
  EXPECT_NE(std::find(lo->Addresses.begin(), lo->Addresses.end(), IPBytes{127, 0, 0, 1}),
            lo->Addresses.end());

  auto lan = DetectLANIPv4();
  ASSERT_TRUE(lan) << lan.error();
  for (const std::string& ip : *lan) EXPECT_FALSE(ip.starts_with("127.")) << ip;
}

}  // namespace
}  // namespace inkrelay::platform
