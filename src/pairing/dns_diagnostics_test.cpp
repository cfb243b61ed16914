/*
 * Drives the DNS diagnostics against a loopback DNS responder that answers pairing.test, a
 * resolver configuration written to a temporary directory, a fake clock, and shell-script lookup
 * tools. The fixture points the env's configuration path, port, public host, public resolver and
 * tool lookup at these. Tests that run a probe or a comparison start it on its own thread. They
 * wait in real time for the last log line of a round, then advance the fake clock to release the
 * next round. The collected log is compared line by line at the end.
 */
#include "pairing/dns_diagnostics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "dns_responder/dns_responder.h"
#include "testsupport/fake_clock.h"

namespace inkrelay::pairing {
namespace {

using namespace std::chrono_literals;
using tools::DNSRule;

// Collects log lines from any thread.
class Lines {
 public:
  // The callback captures this, so the Lines object must outlive every thread that logs through
  // it.
  DNSLog Log() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, so callers can iterate while other threads keep logging.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (in real time, briefly) until a line starts with prefix.
  bool WaitFor(const std::string& prefix) {
    // At most 1,000 checks 5 ms apart, about five seconds of real time, independent of the fake
    // clock.
    for (int i = 0; i < 1000; ++i) {
      for (const auto& l : Get()) {
        if (l.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class DNSDiagnosticsTest : public ::testing::Test {
 protected:
  // env_ is declared after clock_, runner_ and fs_, so the references it takes here are to members
  // that are already constructed.
  DNSDiagnosticsTest() : env_(clock_, runner_, fs_) {
    // The process id keeps the directories of test binaries running at the same time apart.
    dir_ = ::testing::TempDir() + "/dns-diagnostics-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
    writeConfig("nameserver 127.0.0.1\n");
    // Only an IPv4 answer is set, so the expected logs show every ip6 lookup finding nothing.
    dns_.Set("pairing.test", {DNSRule::kAnswer, {"127.0.0.1"}});
    env_.ResolvConfPath = dir_ + "/resolv.conf";
    env_.DNSPort = dns_.Port();
    env_.PublicHost = "pairing.test";
    env_.PublicResolver = "127.0.0.1";
    // Only tools registered through tool() are found; any other name fails with kCommandNotFound.
    env_.LookPath = [this](const std::string& name) -> base::Result<std::string> {
      auto it = tools_.find(name);
      if (it == tools_.end()) return base::Fail(platform::kCommandNotFound);
      return it->second;
    };
  }
  ~DNSDiagnosticsTest() override {
    // The error_code overload keeps cleanup from throwing out of a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void writeConfig(std::string_view text) { std::ofstream(dir_ + "/resolv.conf") << text; }
  // A lookup tool that runs the shell script body.
  void tool(const std::string& name, const std::string& body) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is flushed and closed at the end of this statement, before chmod and
    // before any run of the script.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    tools_[name] = path;
  }

  std::string dir_;
  testsupport::FakeClock clock_;
  platform::LinuxProcessRunner runner_;
  platform::LinuxFileSystem fs_;
  tools::LoopbackDNSResponder dns_;
  std::map<std::string, std::string> tools_;
  DNSDiagnosticsEnv env_;
  Lines lines_;
};

TEST_F(DNSDiagnosticsTest, ProbeRunsFourRoundsAndNoticesAConfigurationChange) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread probe([&] { RunPairingDNSDiagnostic(ctx.ctx, "https://pairing.test:8443", lines_.Log(), env_); });
  for (int round = 1; round <= 3; ++round) {
    // The space after family=ip keeps the ip4 and ip6 lines from matching, so this waits for the
    // round's last lookup.
    ASSERT_TRUE(lines_.WaitFor("dns_probe round=" + std::to_string(round - 1) + " family=ip "));
    // Written after round 1 has finished and before the clock releases round 2, so only round 2
    // sees a new hash.
    if (round == 2) writeConfig("nameserver 127.0.0.1\nnameserver 127.0.0.2\n");
    clock_.Advance(15s);
  }
  probe.join();
  const std::string one = "config_hash=388b5f501733 nameservers=127.0.0.1";
  const std::string two = "config_hash=42cb8d78d084 nameservers=127.0.0.1,127.0.0.2";
  std::vector<std::string> want = {"dns_probe begin rounds=4 query_timeout_ms=2000"};
  for (int r = 0; r < 4; ++r) {
    const std::string round = "dns_probe round=" + std::to_string(r);
    // config_changed compares with the previous round, so round 3, which sees the same second
    // file, is false again.
    want.push_back(round + " config_changed=" + (r == 2 ? "true " : "false ") + (r < 2 ? one : two));
    want.push_back(round + " family=ip4 elapsed_ms=0 count=1 result=ok");
    want.push_back(round + " family=ip6 elapsed_ms=0 count=0 result=dns_not_found");
    want.push_back(round + " family=ip elapsed_ms=0 count=1 result=ok");
  }
  want.push_back("dns_probe complete");
  EXPECT_EQ(lines_.Get(), want);
}

TEST_F(DNSDiagnosticsTest, OnlyAnHTTPSEndpointOfThePublicHostIsDiagnosed) {
  auto ended = base::Context::WithCancel(base::Context::Background());
  ended.cancel();
  // With a cancelled context each call returns promptly. None of these endpoints is https to
  // exactly pairing.test, and the PAIRING.test case shows the host check is case-sensitive.
  for (const std::string endpoint :
       {"http://pairing.test", "https://other.test", "https://PAIRING.test", "not a url"}) {
    SCOPED_TRACE(endpoint);
    RunPairingDNSDiagnostic(ended.ctx, endpoint, lines_.Log(), env_);
    RunPairingDNSComparison(ended.ctx, endpoint, lines_.Log(), env_);
    EXPECT_TRUE(lines_.Get().empty());
  }
  // A cancelled probe of the right host stops after its first line; an
  // unreadable configuration is a word, not a failure.
  std::filesystem::remove(env_.ResolvConfPath);
  // A path after the host still counts as the public host.
  RunPairingDNSDiagnostic(ended.ctx, "https://pairing.test/", lines_.Log(), env_);
  EXPECT_EQ(lines_.Get(), std::vector<std::string>{"dns_probe begin rounds=4 query_timeout_ms=2000"});

  Lines probe;
  // The inner routine is called directly so the configuration read and the lookup can fail on
  // demand.
  auto readFails = [] { return base::Result<std::string>(base::Fail(base::Error::Text("no"))); };
  auto lookup = [](const base::Context&, net::AddressFamily, const std::string&) {
    return base::Result<std::vector<std::string>>(base::Fail(base::Error(net::kDNSTemporary)));
  };
  auto live = base::Context::WithCancel(base::Context::Background());
  // The fake clock never reaches the 1 s interval, so cancelling is what ends the wait for round
  // 1.
  std::thread t([&] { runPairingDNSDiagnostic(live.ctx, "h", probe.Log(), readFails, lookup, 1s, clock_); });
  ASSERT_TRUE(probe.WaitFor("dns_probe round=0 family=ip "));
  live.cancel();
  t.join();
  // Index 0 is the begin line; an unreadable configuration takes the summary's place.
  EXPECT_EQ(probe.Get()[1], "dns_probe round=0 config_changed=false config_unreadable");
  EXPECT_EQ(probe.Get()[2], "dns_probe round=0 family=ip4 elapsed_ms=0 count=0 result=dns_temporary");
}

TEST_F(DNSDiagnosticsTest, ConfigurationSummary) {
  struct Case {
    std::string config;
    std::string servers;
  } cases[] = {
      {"", ""},
      {"search lan\noptions ndots:1\nnameserver\n", ""},
      {"nameserver 10.0.0.1\nnameserver bogus\n\tnameserver  0:0::1  # v6\nnameserver 10.0.0.2\n"
       "nameserver 10.0.0.3\nnameserver 10.0.0.4\n",
       "10.0.0.1,::1,10.0.0.2,10.0.0.3"},
      {"nameserverx 10.0.0.9\n#nameserver 10.0.0.8\nnameserver 192.168.1.1", "192.168.1.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const std::string summary = dnsConfigSummary(c.config);
    // Only the text after the first space is compared; the hash field is checked once, below, for
    // an empty configuration.
    EXPECT_EQ(summary.substr(summary.find(" ")), " nameservers=" + c.servers);
    // With no servers, find returns npos and substr keeps the whole empty string, so
    // firstDNSAddress must return "".
    EXPECT_EQ(firstDNSAddress(c.config), c.servers.substr(0, c.servers.find(',')));
  }
  EXPECT_EQ(dnsConfigSummary(""), "config_hash=e3b0c44298fc nameservers=");
}

TEST_F(DNSDiagnosticsTest, ComparisonSetsTheResolversSideBySide) {
  // The script prints its server argument with an escape byte and writes the host to stderr. The
  // expected output shows that both streams are captured and that the escape byte is dropped while
  // newlines are kept.
  tool("nslookup", "printf 'Server: %s\\033[0m\\n' \"$2\"; echo \"asked $1\" >&2; exit 0");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread compare([&] { RunPairingDNSComparison(ctx.ctx, "https://pairing.test", lines_.Log(), env_); });
  ASSERT_TRUE(lines_.WaitFor("dns_compare begin"));
  // Round 0 is due 10 s after the start.
  clock_.Advance(10s);
  // Both native runs of round 0 (router, then public resolver) are done.
  for (int i = 0; i < 1000 && lines_.Get().size() < 13; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(lines_.Get().size(), 13u);
  // The second round waits until 30 s from the start; the router is gone by then.
  writeConfig("# no name server\n");
  // Reaching 30 s from the start releases round 1, the last one.
  clock_.Advance(20s);
  compare.join();

  std::vector<std::string> want = {"dns_compare begin rounds=2 limit_s=60"};
  for (int r = 0; r < 2; ++r) {
    const std::string round = "dns_compare round=" + std::to_string(r);
    want.push_back(round + " " + (r == 0 ? "config_hash=388b5f501733 nameservers=127.0.0.1"
                                         : dnsConfigSummary("# no name server\n")));
    for (std::string mode : {"system", "public", "router_tcp"}) {
      if (r == 1 && mode == "router_tcp") continue;
      want.push_back(round + " mode=" + mode + " family=ip4 elapsed_ms=0 count=1 result=ok");
      want.push_back(round + " mode=" + mode + " family=ip6 elapsed_ms=0 count=0 result=dns_not_found");
      want.push_back(round + " mode=" + mode + " family=ip elapsed_ms=0 count=1 result=ok");
    }
    const std::string native =
        "dns_compare native server=127.0.0.1 elapsed_ms=0 result=ok output=\"Server: "
        "127.0.0.1[0m\\nasked pairing.test\\n\"";
    if (r == 0) want.push_back(native);  // against the router
    want.push_back(native);              // against the public resolver
  }
  want.push_back("dns_compare complete");
  EXPECT_EQ(lines_.Get(), want);
  int tcp = 0;
  // Counts the responder's recorded queries for the public host that arrived over TCP.
  for (const auto& q : dns_.Queries()) tcp += q.starts_with("tcp pairing.test") ? 1 : 0;
  EXPECT_EQ(tcp, 4) << "the router mode asks over TCP: A, AAAA, then both";
}

TEST_F(DNSDiagnosticsTest, ComparisonCancelledWhileWaitingLogsNoRound) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread compare([&] { RunPairingDNSComparison(ctx.ctx, "https://pairing.test", lines_.Log(), env_); });
  ASSERT_TRUE(lines_.WaitFor("dns_compare begin"));
  // Cancelled at 9 s, one second before round 0 is due, so only the begin line is logged.
  clock_.Advance(9s);
  ctx.cancel();
  compare.join();
  EXPECT_EQ(lines_.Get(), std::vector<std::string>{"dns_compare begin rounds=2 limit_s=60"});
}

TEST_F(DNSDiagnosticsTest, NativeLookupOutcomes) {
  const auto bg = base::Context::Background();
  // No tool is registered yet, so neither nslookup nor busybox is found.
  runNativeDNS(bg, env_, "pairing.test", "10.0.0.1", lines_.Log());
  EXPECT_EQ(lines_.Get().back(), "dns_compare native unavailable");

  // busybox echoes its arguments, showing that the fallback passes nslookup first. Exit status 1
  // gives command_failed, and the output is still logged.
  tool("busybox", "echo \"$@\"; exit 1");
  runNativeDNS(bg, env_, "pairing.test", "10.0.0.1", lines_.Log());
  EXPECT_EQ(lines_.Get().back(),
            "dns_compare native server=10.0.0.1 elapsed_ms=0 result=command_failed "
            "output=\"nslookup pairing.test 10.0.0.1\\n\"");

  // Control characters are dropped from what was collected, at most 2,048 bytes.
  tool("nslookup", "printf '\\001\\t'; head -c 3000 /dev/zero | tr '\\0' 'a'");
  runNativeDNS(bg, env_, "pairing.test", "10.0.0.1", lines_.Log());
  // The first 2,048 bytes are \001, the tab and 2,046 a's; dropping \001 leaves the tab, which the
  // quoting writes as \t.
  EXPECT_EQ(lines_.Get().back(), "dns_compare native server=10.0.0.1 elapsed_ms=0 result=ok output=\"\\t" +
                                     std::string(2046, 'a') + "\"");

  // The tool would outlive the 3 s limit. Cancelling after 200 ms ends it, and what it printed
  // before is kept. elapsed_ms stays 0 because it comes from the fake clock.
  tool("nslookup", "echo started; exec sleep 30");
  auto ctx = base::Context::WithCancel(bg);
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  runNativeDNS(ctx.ctx, env_, "pairing.test", "10.0.0.1", lines_.Log());
  canceller.join();
  EXPECT_EQ(lines_.Get().back(),
            "dns_compare native server=10.0.0.1 elapsed_ms=0 result=timeout_or_canceled "
            "output=\"started\\n\"");
}

TEST_F(DNSDiagnosticsTest, TaskFollowsTheBuildMode) {
  const auto bg = base::Context::Background();
  // Only "on" and "compare" select a routine.
  EXPECT_EQ(PairingDNSDiagnosticsTask::Start("off", bg, "https://pairing.test", lines_.Log(), env_), nullptr);
  EXPECT_EQ(PairingDNSDiagnosticsTask::Start("yes", bg, "https://pairing.test", lines_.Log(), env_), nullptr);
  // An empty endpoint gives null even in the "on" mode.
  EXPECT_EQ(PairingDNSDiagnosticsTask::Start("on", bg, "", lines_.Log(), env_), nullptr);

  auto probe = PairingDNSDiagnosticsTask::Start("on", bg, "https://pairing.test", lines_.Log(), env_);
  ASSERT_NE(probe, nullptr);
  ASSERT_TRUE(lines_.WaitFor("dns_probe round=0 family=ip "));
  probe.reset();  // cancels the wait for round 1 and joins
  auto compare =
      PairingDNSDiagnosticsTask::Start("compare", bg, "https://pairing.test", lines_.Log(), env_);
  ASSERT_NE(compare, nullptr);
  ASSERT_TRUE(lines_.WaitFor("dns_compare begin"));
  // Destruction cancels the comparison during its 10 s wait, so no round line may appear.
  compare.reset();
  for (const auto& l : lines_.Get()) EXPECT_FALSE(l.starts_with("dns_compare round")) << l;
}

}  // namespace
}  // namespace inkrelay::pairing
