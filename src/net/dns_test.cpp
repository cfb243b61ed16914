/*
 * Tests Resolver against a loopback DNS responder that each test gets afresh, with four names set
 * up in the constructor. The tests cover answers per address family, the typed failures and their
 * "lookup <host>: " prefix, TCP-only queries, name servers read from a resolver configuration
 * file, and a context deadline or cancellation ending a lookup that gets no answer. missing.test
 * is never set, so asking for it exercises the not-found path.
 */
#include "net/dns.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dns_responder/dns_responder.h"

namespace inkrelay::net {
namespace {

using namespace std::chrono_literals;
using tools::DNSRule;

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    dns_.Set("both.test", {DNSRule::kAnswer, {"127.0.0.7", "::1"}});
    dns_.Set("v4only.test", {DNSRule::kAnswer, {"127.0.0.8"}});
    dns_.Set("broken.test", {DNSRule::kServFail, {}});
    dns_.Set("silent.test", {DNSRule::kSilent, {}});
  }
  // One server and one 200 ms try, so a lookup of silent.test fails in about 200 ms instead of the
  // default two doubling 5 s rounds.
  Resolver direct(bool tcpOnly = false) const {
    return Resolver({.Servers = {"127.0.0.1"}, .Port = dns_.Port(), .TCPOnly = tcpOnly,
                     .QueryTimeout = 200ms, .Tries = 1});
  }
  tools::LoopbackDNSResponder dns_;
};

// "BOTH.test" shows that name matching ignores case, and the two IP literals are answered without
// a query, with "0:0::2" coming back in canonical form as "::2".
TEST_F(ResolverTest, AnswersByFamily) {
  const auto ctx = base::Context::Background();
  struct Case {
    std::string host;
    AddressFamily family;
    std::vector<std::string> want;
  } cases[] = {
      {"both.test", AddressFamily::kIP4, {"127.0.0.7"}},
      {"both.test", AddressFamily::kIP6, {"::1"}},
      {"BOTH.test", AddressFamily::kIP, {"127.0.0.7", "::1"}},
      {"v4only.test", AddressFamily::kIP, {"127.0.0.8"}},
      {"127.0.0.9", AddressFamily::kIP, {"127.0.0.9"}},
      {"0:0::2", AddressFamily::kIP, {"::2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = direct().LookupHost(ctx, c.host, c.family);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The answers are sorted before comparing, so the test does not rely on the order of A and
    // AAAA results.
    auto sorted = *got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.want);
  }
}

// Each failure must match exactly its own sentinel, count as a DNS error and carry the host as it
// was passed. The 70-character label is longer than the 63 bytes that DNS allows in a label, so it
// ends in kDNSFailed.
TEST_F(ResolverTest, FailuresAreTyped) {
  const auto ctx = base::Context::Background();
  struct Case {
    std::string host;
    AddressFamily family;
    const base::Sentinel* kind;
  } cases[] = {
      {"missing.test", AddressFamily::kIP, &kDNSNotFound},
      {"v4only.test", AddressFamily::kIP6, &kDNSNotFound},
      {"broken.test", AddressFamily::kIP4, &kDNSTemporary},
      {"silent.test", AddressFamily::kIP4, &kDNSTimeout},
      {std::string(70, 'a') + ".test", AddressFamily::kIP4, &kDNSFailed},  // label too long
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = direct().LookupHost(ctx, c.host, c.family);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(*c.kind)) << got.error();
    EXPECT_TRUE(IsDNSError(got.error()));
    EXPECT_TRUE(got.error().text().starts_with("lookup " + c.host + ": ")) << got.error();
  }
}

TEST_F(ResolverTest, TCPOnlyQueriesGoOverTCP) {
  auto got = direct(true).LookupHost(base::Context::Background(), "v4only.test", AddressFamily::kIP4);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The responder must log exactly one query: no UDP try before TCP, and no AAAA query for kIP4.
  EXPECT_EQ(dns_.Queries(), std::vector<std::string>{"tcp v4only.test A"});
}

// Servers is empty, so the server comes from the file, while the port still comes from the config.
// The pid in the directory name keeps test runs from sharing a file.
TEST_F(ResolverTest, ReadsServersFromTheConfigurationFile) {
  std::string dir = ::testing::TempDir() + "/resolv-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/resolv.conf") << "# test\nnameserver 127.0.0.1\n";
  Resolver r({.Servers = {}, .ResolvConfPath = dir + "/resolv.conf", .Port = dns_.Port()});
  auto got = r.LookupHost(base::Context::Background(), "v4only.test", AddressFamily::kIP4);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, std::vector<std::string>{"127.0.0.8"});
  std::filesystem::remove_all(dir);
}

TEST_F(ResolverTest, ContextEndsTheLookup) {
  // The 5 s try outlasts the test, so only the context can end these lookups.
  Resolver slow({.Servers = {"127.0.0.1"}, .Port = dns_.Port(), .QueryTimeout = 5000ms});
  auto deadline = base::Context::WithTimeout(base::Context::Background(), 100ms);
  auto got = slow.LookupHost(deadline.ctx, "silent.test", AddressFamily::kIP4);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kDNSTimeout)) << got.error();

  auto cancel = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  got = slow.LookupHost(cancel.ctx, "silent.test", AddressFamily::kIP4);
  // The thread is joined before any ASSERT can return early, because destroying a std::thread that
  // is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::kCanceled)) << got.error();
  EXPECT_FALSE(IsDNSError(got.error()));
}

}  // namespace
}  // namespace inkrelay::net
