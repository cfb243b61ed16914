/*
 * Tests the wake-lock holder, the LAN-address wait and the diagnostic line against files in a
 * temporary directory and a fake clock. Tasks run on their own threads, and each test waits until
 * the fake clock has seen a given number of sleeps before advancing it, so no wake-up is scheduled
 * against an already moved clock. Log lines are gathered under a lock and compared without their
 * time stamp.
 */
#include "app/power_hold.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  // Holder tasks log from their own threads, so both the sink and get take mu, and get hands back
  // a copy.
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
  std::string slurp(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Creates or empties a file; the holder never creates its control files, so tests must provide
  // them.
  void touch(const std::string& name) { std::ofstream(dir_ + "/" + name).flush(); }
  wakeLockConfig config(std::chrono::nanoseconds timeout, std::chrono::nanoseconds refresh) {
    return {dir_ + "/wake_lock", dir_ + "/wake_unlock", "test_lock", timeout, refresh};
  }
  testsupport::TempDir tmp_;
  // Members start in declaration order, so tmp_ exists before dir_ takes its path.
  const std::string dir_ = tmp_.path();
  platform::LinuxFileSystem fs_;
  testsupport::FakeClock clock_;
};

TEST_F(PowerHoldTest, DefaultRequestNamesTheProcess) {
  // The device paths name the kernel's files under /sys/power.
  wakeLockConfig c = defaultWakeLockConfig(platform::DevicePaths::Device());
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
  auto task = startTimedWakeLock(hold.ctx, log.logger, fs_, clock_, config(90s, 30s));
  // The first sleep shows that the initial request has already been written.
  ASSERT_TRUE(clock_.AwaitSleeps(1));
  EXPECT_EQ(slurp("wake_lock"), "test_lock 90000000000\n");
  touch("wake_lock");  // emptied, to see the renewal
  // At 29 s the 30 s refresh has not come due, so the emptied file stays empty; one more second
  // triggers it.
  clock_.Advance(29s);
  EXPECT_EQ(slurp("wake_lock"), "");
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.AwaitSleeps(2));
  EXPECT_EQ(slurp("wake_lock"), "test_lock 90000000000\n");
  hold.cancel();
  // Waiting for done ensures the release has been written before the unlock file is read.
  task->done.Take(base::Context::Background());
  EXPECT_EQ(slurp("wake_unlock"), "test_lock\n");
  EXPECT_THAT(log.get(), ElementsAre("power hold acquired: timed wake lock \"test_lock\" (1m30s timeout)",
                                     "power hold released: \"test_lock\""));
}

TEST_F(PowerHoldTest, FailedRenewalEndsTheHoldWithoutRelease) {
  touch("wake_lock");
  touch("wake_unlock");
  Lines log;
  auto task = startTimedWakeLock(base::Context::Background(), log.logger, fs_, clock_,
                                 config(90s, 30s));
  ASSERT_TRUE(clock_.AwaitSleeps(1));
  // Removing the lock file makes the next renewal's open fail, since the holder never recreates
  // it.
  std::filesystem::remove(dir_ + "/wake_lock");
  clock_.Advance(30s);
  // The context is never cancelled, so the task ending shows that the failed renewal stopped it;
  // the empty unlock file shows that no release was sent.
  EXPECT_TRUE(task->done.Take(base::Context::Background()));
  EXPECT_EQ(slurp("wake_unlock"), "");
  EXPECT_THAT(log.get(),
              ElementsAre("power hold acquired: timed wake lock \"test_lock\" (1m30s timeout)",
                          "power hold refresh failed: open " + dir_ +
                              "/wake_lock: no such file or directory"));
}

TEST_F(PowerHoldTest, RefusalsAreLoggedAndStillFinish) {
  // Equal timeout and refresh, and a zero timeout, both fail validation; the valid case fails
  // because this test never creates the control files.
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
    auto task = startTimedWakeLock(base::Context::Background(), log.logger, fs_, clock_,
                                   config(c.timeout, c.refresh));
    EXPECT_TRUE(task->done.Take(base::Context::Background()));
    EXPECT_THAT(log.get(), ElementsAre(c.want));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/wake_lock"));  // never created
}

// Runs the wait on its own thread and moves the clock by step each time the
// wait goes to sleep, up to steps times; returns the wait's outcome.
base::Error driveLANWait(testsupport::FakeClock& clock, std::chrono::nanoseconds longest,
                         std::chrono::nanoseconds poll, const LANDetector& detect,
                         std::chrono::nanoseconds step, int steps) {
  // The wait blocks in fake-clock sleeps, so it runs on its own thread while this one moves the
  // clock.
  auto outcome = std::async(std::launch::async, [&] {
    return waitForLANIPv4(base::Context::Background(), clock, longest, poll, detect);
  });
  for (int i = 1; i <= steps; ++i) {
    // Advances only after the wait has gone to sleep for the i-th time; a false result stops the
    // driving.
    if (!clock.AwaitSleeps(static_cast<size_t>(i))) break;
    clock.Advance(step);
  }
  return outcome.get();
}

TEST(LANWaitTest, SucceedsOnceAnAddressAppears) {
  testsupport::FakeClock clock;
  int calls = 0;
  // Two failures, each followed by a 500 ms sleep, then success on the third call, which leaves
  // the clock at 1 s.
  LANDetector detect = [&]() -> base::Result<std::vector<std::string>> {
    if (++calls < 3) return base::Fail(base::Error::Text("no interfaces"));
    return std::vector<std::string>{"192.0.2.7"};
  };
  EXPECT_FALSE(driveLANWait(clock, 10s, 500ms, detect, 500ms, 2));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.Steady().time_since_epoch(), 1s);
}

TEST(LANWaitTest, FailuresNameTheLastCauseWhenTimeIsUp) {
  LANDetector empty = [] { return base::Result<std::vector<std::string>>(std::vector<std::string>{}); };
  LANDetector failing = []() -> base::Result<std::vector<std::string>> {
    return base::Fail(base::Error::Text("list interfaces: boom"));
  };
  {
    testsupport::FakeClock clock;
    int calls = 0;
    LANDetector counted = [&] {
      ++calls;
      return empty();
    };
    // Polls at 0, 10 and 20 s of a 25 s wait; the last sleep is cut to 5 s.
    EXPECT_EQ(driveLANWait(clock, 25s, 10s, counted, 10s, 3).text(),
              "no usable LAN IPv4 address found after waiting for Wi-Fi");
    EXPECT_EQ(calls, 3);
  }
  {
    testsupport::FakeClock clock;
    // The failing detector keeps its error to the end, so the timeout wraps the last cause.
    EXPECT_EQ(driveLANWait(clock, 30s, 10s, failing, 10s, 3).text(),
              "detect LAN address: list interfaces: boom");
  }
  testsupport::FakeClock clock;
  // A zero limit succeeds without consulting the failing detector.
  EXPECT_FALSE(waitForLANIPv4(base::Context::Background(), clock, 0s, 5ms, failing));
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.cancel();
  // The context is already cancelled, so the empty result leads to a Sleep that returns false, and
  // the context's cancel error comes back.
  EXPECT_TRUE(waitForLANIPv4(cancelled.ctx, clock, 10s, 5ms, empty).Is(base::kCanceled));
}

TEST(DiagnosticsTest, LineShowsSuspendAndCounterResets) {
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  auto a0 = std::chrono::steady_clock::time_point(std::chrono::seconds(50));
  // Between the samples the wall clock moves 615 s and the steady clock 15 s, rx drops from 5000
  // to 100, and tx grows by 200.
  DiagnosticSample before{t0, a0, 5000, 700};
  DiagnosticSample after{t0 + 615s, a0 + 15s, 100, 900};
  EXPECT_EQ(diagnosticLine(true, before, after, "up", "1"),
            "diagnostic active=true wall_gap_ms=615000 awake_gap_ms=15000 possible_suspend_ms=600000 "
            "wifi_operstate=\"up\" wifi_carrier=\"1\" rx_bytes=100 rx_delta=0 tx_bytes=900 tx_delta=200");
}

TEST_F(PowerHoldTest, DiagnosticsSampleUntilCancelled) {
  // Only rx_bytes and operstate exist, so tx_bytes reads as 0 and carrier as unavailable.
  std::filesystem::create_directories(dir_ + "/statistics");
  std::ofstream(dir_ + "/statistics/rx_bytes") << "10\n";
  std::ofstream(dir_ + "/operstate") << "dormant\n";
  testsupport::FakeClock clock;
  Lines log;
  auto run = base::Context::WithCancel(base::Context::Background());
  std::thread task([&] {
    logDeviceDiagnostics(run.ctx, log.logger, fs_, clock, [] { return false; }, {dir_, 15s});
  });
  // Once the first sample is taken and the task sleeps: moved any earlier, the
  // clock would leave the task's wake-up 15 s ahead of it for good.
  ASSERT_TRUE(clock.AwaitSleeps(1));
  // The first line is written before the first sleep.
  ASSERT_EQ(log.get().size(), 1u);
  // Raising rx from 10 to 25 makes the second line's delta 15.
  std::ofstream(dir_ + "/statistics/rx_bytes") << "25\n";
  clock.Advance(15s);
  while (log.get().size() < 2) std::this_thread::sleep_for(1ms);
  // Cancelling makes the loop's Sleep return false, so the thread can be joined.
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
