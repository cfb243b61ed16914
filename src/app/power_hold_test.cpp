#include "app/power_hold.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace inkrelay::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger{"", true, [this](std::string_view line) {
                        std::lock_guard lock(mu);
                        // Drop the time stamp so tests compare the text alone.
                        lines.emplace_back(line.substr(20, line.size() - 21));
                      }};
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

class PowerHoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/inkrelay-power-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string slurp(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name).flush(); }
  wakeLockConfig config(std::chrono::nanoseconds timeout, std::chrono::nanoseconds refresh) {
    return {dir_ + "/wake_lock", dir_ + "/wake_unlock", "test_lock", timeout, refresh};
  }
  std::string dir_;
};

TEST_F(PowerHoldTest, DefaultRequestNamesTheProcess) {
  wakeLockConfig c = defaultWakeLockConfig();
  EXPECT_EQ(c.LockPath, "/sys/power/wake_lock");
  EXPECT_EQ(c.UnlockPath, "/sys/power/wake_unlock");
  EXPECT_EQ(c.Name, "quillpost_receiver_" + std::to_string(getpid()));
  EXPECT_EQ(c.Timeout, 90s);
  EXPECT_EQ(c.RefreshEvery, 30s);
}

TEST_F(PowerHoldTest, HoldsRefreshesAndReleases) {
  touch("wake_lock");
  touch("wake_unlock");
  Lines log;
  auto hold = base::Context::WithCancel(base::Context::Background());
  auto task = startTimedWakeLock(hold.ctx, log.logger, config(90s, 20ms));
  std::this_thread::sleep_for(70ms);
  hold.cancel();
  task->done.Take(base::Context::Background());
  EXPECT_EQ(slurp("wake_lock"), "test_lock 90000000000\n");
  EXPECT_EQ(slurp("wake_unlock"), "test_lock\n");
  EXPECT_THAT(log.get(), ElementsAre("power hold acquired: timed wake lock \"test_lock\" (1m30s timeout)",
                                     "power hold released: \"test_lock\""));
}

TEST_F(PowerHoldTest, RefusalsAreLoggedAndStillFinish) {
  struct Case {
    std::chrono::nanoseconds timeout, refresh;
    std::string want;
  } cases[] = {
      {90s, 90s, "power hold unavailable: invalid timeout configuration"},
      {0s, 1s, "power hold unavailable: invalid timeout configuration"},
      {90s, 30s, "power hold unavailable: open " + dir_ + "/wake_lock: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Lines log;
    auto task = startTimedWakeLock(base::Context::Background(), log.logger, config(c.timeout, c.refresh));
    EXPECT_TRUE(task->done.Take(base::Context::Background()));
    EXPECT_THAT(log.get(), ElementsAre(c.want));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/wake_lock"));  // never created
}

TEST(LANWaitTest, SucceedsOnceAnAddressAppears) {
  int calls = 0;
  LANDetector detect = [&]() -> base::Result<std::vector<std::string>> {
    if (++calls < 3) return base::Fail(base::Error::Text("no interfaces"));
    return std::vector<std::string>{"192.0.2.7"};
  };
  EXPECT_FALSE(waitForLANIPv4(base::Context::Background(), 10s, 5ms, detect));
  EXPECT_EQ(calls, 3);
}

TEST(LANWaitTest, FailuresNameTheLastCause) {
  LANDetector empty = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); };
  LANDetector failing = []() -> base::Result<std::vector<std::string>> {
    return base::Fail(base::Error::Text("list interfaces: boom"));
  };
  EXPECT_EQ(waitForLANIPv4(base::Context::Background(), 30ms, 5ms, empty).text(),
            "no usable LAN IPv4 address found after waiting for Wi-Fi");
  EXPECT_EQ(waitForLANIPv4(base::Context::Background(), 30ms, 5ms, failing).text(),
            "detect LAN address: list interfaces: boom");
  EXPECT_FALSE(waitForLANIPv4(base::Context::Background(), 0s, 5ms, failing));

  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.cancel();
  EXPECT_TRUE(waitForLANIPv4(cancelled.ctx, 10s, 5ms, empty).Is(base::kCanceled));
}

TEST(DiagnosticsTest, LineShowsSuspendAndCounterResets) {
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  auto a0 = std::chrono::steady_clock::time_point(std::chrono::seconds(50));
  DiagnosticSample before{t0, a0, 5000, 700};
  DiagnosticSample after{t0 + 615s, a0 + 15s, 100, 900};
  EXPECT_EQ(diagnosticLine(true, before, after, "up", "1"),
            "diagnostic active=true wall_gap_ms=615000 awake_gap_ms=15000 possible_suspend_ms=600000 "
            "wifi_operstate=\"up\" wifi_carrier=\"1\" rx_bytes=100 rx_delta=0 tx_bytes=900 tx_delta=200");
}

TEST_F(PowerHoldTest, DiagnosticsSampleUntilCancelled) {
  std::filesystem::create_directories(dir_ + "/statistics");
  std::ofstream(dir_ + "/statistics/rx_bytes") << "10\n";
  std::ofstream(dir_ + "/operstate") << "dormant\n";
  platform::FakeClock clock;
  Lines log;
  auto run = base::Context::WithCancel(base::Context::Background());
  std::thread task([&] {
    logDeviceDiagnostics(run.ctx, log.logger, clock, [] { return false; }, {dir_, 15s});
  });
  while (log.get().empty()) std::this_thread::sleep_for(1ms);
  std::ofstream(dir_ + "/statistics/rx_bytes") << "25\n";
  clock.Advance(15s);
  while (log.get().size() < 2) std::this_thread::sleep_for(1ms);
  run.cancel();
  task.join();
  auto lines = log.get();
  EXPECT_EQ(lines[0],
            "diagnostic active=false wall_gap_ms=0 awake_gap_ms=0 possible_suspend_ms=0 "
            "wifi_operstate=\"dormant\" wifi_carrier=\"unavailable\" rx_bytes=10 rx_delta=0 "
            "tx_bytes=0 tx_delta=0");
  EXPECT_THAT(lines[1], HasSubstr("wall_gap_ms=15000 awake_gap_ms=15000 possible_suspend_ms=0"));
  EXPECT_THAT(lines[1], HasSubstr("rx_bytes=25 rx_delta=15"));
}

}  // namespace
}  // namespace inkrelay::app
