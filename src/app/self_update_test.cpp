/*
 * Exercises the self-update glue against the real file system and real child processes, with fake
 * clocks controlling time. The covered parts are the PID record checks, recovery after simulated
 * power cuts (in-process, and through the device script in a private mount namespace), candidate
 * argument rewriting, policy parsing, the gates of configureUpdater, and the runtime's start,
 * health, activation and stop. Interrupted installations come from a manager whose fault file
 * system fails after a chosen checkpoint. The runtime tests start /bin/sh scripts and advance a
 * fake clock from a helper thread so that long timeouts pass in milliseconds.
 */
#include "app/self_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "pairing/pairing_transport.h"
#include "platform/device_paths.h"
#include "receiver/config.h"
#include "selfupdate/transaction.h"
#include "selfupdate/update_fixture.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fakes.h"
#include "testsupport/fault_filesystem.h"
#include "testsupport/launcher.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::app {
namespace {

using base::Error;
using selfupdate::fixture::Exists;
using selfupdate::fixture::ReadFile;
using selfupdate::fixture::WriteFile;

// A PID that no process can have: the kernel hands out only smaller ones.
int unusedPID() {
  // If the file cannot be read, max stays 0.
  std::ifstream in("/proc/sys/kernel/pid_max");
  int max = 0;
  in >> max;
  return max;
}

TEST(UpdatePIDQuiescentTest, Table) {
  testsupport::TempDir dir;
  const std::string record = dir.path() + "/run/receiver.pid";
  platform::LinuxFileSystem fs;
  const std::string self = std::to_string(getpid());
  // Runs of the same test may share the record directory, so each case starts from an empty run
  // directory.
  const std::string dead = std::to_string(unusedPID());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int expected;
    std::string want;  // empty for success
  };
  // The 40-byte record is over the 32-byte limit. The link case fails because Lstat sees a
  // symlink. 4294967297 does not fit in an int, so from_chars reports it out of range.
  const std::vector<Case> cases = {
      {"no record, no receiver expected", [] {}, 0, ""},
      {"no record, receiver expected", [] {}, 123, "invalid receiver PID record"},
      {"record of 40 bytes", [&] { WriteFile(record, std::string(39, '1') + "\n"); }, 0,
       "invalid receiver PID record"},
      {"record is a directory", [&] { std::filesystem::create_directories(record); }, 0,
       "invalid receiver PID record"},
      {"record is a link", [&] { std::filesystem::create_symlink("/proc/self/stat", record); }, 0,
       "invalid receiver PID record"},
      {"PID 1", [&] { WriteFile(record, "1\n"); }, 0, "invalid receiver PID"},
      {"not a number", [&] { WriteFile(record, "12a\n"); }, 0, "invalid receiver PID"},
      {"beyond a process id", [&] { WriteFile(record, "4294967297\n"); }, 0,
       "invalid receiver PID"},
      {"expected receiver", [&] { WriteFile(record, " 123\n"); }, 123, ""},
      {"another receiver", [&] { WriteFile(record, "124\n"); }, 123, "receiver PID changed"},
      {"receiver still running", [&] { WriteFile(record, self + "\n"); }, 0,
       "receiver still running or cannot confirm exit"},
      {"receiver gone", [&] { WriteFile(record, dead + "\n"); }, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset so that each case sees only what its own arrange step created.
    std::filesystem::remove_all(dir.path() + "/run");
    std::filesystem::create_directories(dir.path() + "/run");
    c.arrange();
    EXPECT_EQ(updatePIDQuiescent(fs, dir.path(), c.expected).text(), c.want);
  }
}

// Never reached: the installations below are cut short before any start.
class NoRuntime final : public selfupdate::Runtime {
 public:
  // Start reports failure without creating a process.
  Started Start(const base::Context&, const std::string&, const std::string&) override {
    return {nullptr, Error::Text("no runtime in this test")};
  }
};

class RecoveryModeTest : public ::testing::Test {
 protected:
  // The old and new executables differ in size and fill byte, so either one is recognisable after
  // recovery.
  RecoveryModeTest()
      : key_(selfupdate::fixture::TestOnlySigningKey()),
        newExe_(selfupdate::fixture::ArmExecutable(3000, 'n')),
        oldFiles_(selfupdate::fixture::InstallationFiles(
            selfupdate::fixture::ArmExecutable(2000, 'o'), "0.4.20")) {}

  // An installation below root that a power cut interrupted right after the
  // checkpoint `at`, as the receiver's own update would leave it.
  void interruptedUpdate(const std::string& root, std::string_view at) {
    selfupdate::fixture::Install(root, oldFiles_);
    testsupport::FaultFileSystem faulty(fs_);
    // Floor 1 lets the package with sequence 2 pass the policy check.
    selfupdate::Manager manager(
        root, selfupdate::Policy{selfupdate::fixture::TrustedKeys(key_), 1, "receiver-binary/v1"},
        faulty, random_, clock_, [&](std::string_view label) {
          // The hook runs at each checkpoint; at the chosen label it arms the fault file system
          // with the mutating-call count so far, so the steps after that point fail.
          if (label == at) faulty.CrashAfter(faulty.MutatingCalls());
          return Error();
        });
    std::string package = selfupdate::fixture::Package(
        key_, selfupdate::fixture::ManifestFor(key_, newExe_, "0.5.0", 2), newExe_);
    selfupdate::StringReader body(package);
    auto staged = manager.Stage(body);
    ASSERT_TRUE(staged) << staged.error();
    NoRuntime runtime;
    // ASSERT_TRUE on the Error asserts that Apply failed, as the injected crash makes it do.
    ASSERT_TRUE(manager.Apply(
        base::Context::Background(), staged->ID, [] { return Error(); }, &runtime));
    // The interruption leaves the new executable in place, so recovery has real work to do.
    ASSERT_EQ(ReadFile(root + "/bin/inkrelayd"), newExe_);
  }
  static std::string phase(const std::string& root) {
    // Reads the manager's journal phase, the main sign of how far recovery went.
    return base::OrderedJson::parse(ReadFile(root + "/updates/active/journal.json")).at("phase");
  }

  platform::LinuxFileSystem fs_;
  testsupport::FakeRandom random_;
  testsupport::FakeClock clock_;
  updatepackage::SigningKey key_;
  std::string newExe_;
  std::array<std::string, 3> oldFiles_;
};

TEST_F(RecoveryModeTest, RestoresOrRefusesWhileAReceiverRuns) {
  testsupport::TempDir dir;
  const std::string root = dir.path() + "/inkrelay";
  // No PID record exists, so the quiescence check with expected PID 0 passes and recovery rolls
  // back.
  interruptedUpdate(root, "target:1");
  ASSERT_EQ(phase(root), "applying");
  std::ostringstream err;
  EXPECT_EQ(runUpdateRecoveryMode(err, root, fs_, random_, clock_), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(selfupdate::fixture::InstalledFiles(root), oldFiles_);
  EXPECT_EQ(phase(root), "rolled-back");

  std::filesystem::remove_all(root);
  interruptedUpdate(root, "journal:probation");
  // The record names this running test process, so updatePIDQuiescent refuses and the state is
  // left as it was.
  WriteFile(root + "/run/receiver.pid", std::to_string(getpid()) + "\n");
  EXPECT_EQ(runUpdateRecoveryMode(err, root, fs_, random_, clock_), 1);
  EXPECT_EQ(err.str(), "接收器更新恢复尚未确认，请保留记录并通过 USB 检查。\n");
  EXPECT_EQ(phase(root), "probation");
  EXPECT_EQ(ReadFile(root + "/bin/inkrelayd"), newExe_);

  // Once the receiver that the record names has gone, recovery goes ahead.
  WriteFile(root + "/run/receiver.pid", std::to_string(unusedPID()) + "\n");
  // The same stream is reused here, so only the status and files are checked.
  EXPECT_EQ(runUpdateRecoveryMode(err, root, fs_, random_, clock_), 0);
  EXPECT_EQ(selfupdate::fixture::InstalledFiles(root), oldFiles_);
}

// The recovery mode on the literal device path, as the launcher runs it.
TEST_F(RecoveryModeTest, DeviceInstallRootInPrivateMountNamespace) {
  // A failing probe skips the test instead of failing it when the machine lacks the privilege.
  if (std::system("unshare --mount --propagation private -- true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and unshare --mount to give /mnt/onboard a private tmpfs";
  }
  testsupport::TempDir dir;
  const std::string prepared = dir.path() + "/prepared";
  const std::string result = dir.path() + "/result";
  auto recover = [&] {
    std::filesystem::remove_all(result);
    std::filesystem::create_directories(result);
    // The script gets the prepared tree and a result directory; every check then reads the
    // installation from result.
    std::vector<std::string> argv = {DEVICE_ROOT_SCRIPT, prepared, result};
    for (std::string& word : testsupport::CommandLine(INKRELAYD, {"-recover-self-update"})) {
      argv.push_back(std::move(word));
    }
    return testsupport::RunArgv(argv);
  };

  interruptedUpdate(prepared, "target:1");
  testsupport::Outcome restored = recover();
  EXPECT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(restored.err, "");
  EXPECT_EQ(selfupdate::fixture::InstalledFiles(result), oldFiles_);
  EXPECT_EQ(phase(result), "rolled-back");
  EXPECT_FALSE(Exists(result + "/updates/active/needs-recovery"));

  std::filesystem::remove_all(prepared);
  interruptedUpdate(prepared, "journal:probation");
  // Written into prepared, so the copy the script recovers carries a live PID.
  WriteFile(prepared + "/run/receiver.pid", std::to_string(getpid()) + "\n");
  testsupport::Outcome refused = recover();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "接收器更新恢复尚未确认，请保留记录并通过 USB 检查。\n");
  EXPECT_EQ(phase(result), "probation");
  EXPECT_EQ(ReadFile(result + "/bin/inkrelayd"), newExe_);
}

TEST(CandidateArgumentsTest, DropsEveryEarlierProbationAndAppendsTheNewNonce) {
  const std::vector<std::string> args = {"-listen",
                                         "127.0.0.1:8181",
                                         "--update-probation",
                                         "aaaa",
                                         "--update-probation=bbbb",
                                         "-keep-receiving"};
  // Both the separate "--update-probation aaaa" pair and the joined "=bbbb" form are dropped;
  // order of the remaining arguments is kept.
  EXPECT_EQ(candidateArguments(args, "cccc"),
            (std::vector<std::string>{"-listen", "127.0.0.1:8181", "-keep-receiving",
                                      "--update-probation=cccc"}));
  EXPECT_EQ(candidateArguments(args, ""),
            (std::vector<std::string>{"-listen", "127.0.0.1:8181", "-keep-receiving"}));
}

TEST(UpdatePolicyTest, TrustsTheCompiledKeyAboveTheCompiledSequence) {
  const std::string key = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
  auto policy = updatePolicy(key, "3");
  ASSERT_TRUE(policy) << policy.error();
  ASSERT_EQ(policy->Keys.size(), 1u);
  // The map key must be the KeyID of the stored bytes, and LowerHex must give back the input,
  // showing the decoding round-trips.
  EXPECT_EQ(policy->Keys.begin()->first, selfupdate::KeyID(policy->Keys.begin()->second));
  EXPECT_EQ(selfupdate::LowerHex(policy->Keys.begin()->second), key);
  EXPECT_EQ(policy->Floor, 3u);
  EXPECT_EQ(policy->Bootstrap, "receiver-binary/v1");
  // Without hostPayloadForTests, the policy keeps its default payload.
  EXPECT_EQ(policy->Payload, &selfupdate::armExecutable);

  struct Case {
    std::string key, sequence, want;
  };
  // The cases are: empty key; 62 digits; non-hex digits; sequence 0; a value that parses as uint64
  // but is refused by the kMaxSequence bound; trailing text.
  for (const Case& c : {Case{"", "0", "update trust not provisioned"},
                        Case{key.substr(2), "3", "update trust not provisioned"},
                        Case{std::string(64, 'G'), "3", "update trust not provisioned"},
                        Case{key, "0", "invalid update release counter"},
                        Case{key, "9007199254740992", "invalid update release counter"},
                        Case{key, "3x", "invalid update release counter"}}) {
    SCOPED_TRACE(c.key + " " + c.sequence);
    auto refused = updatePolicy(c.key, c.sequence);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), c.want);
  }
}

TEST(ConfigureUpdaterTest, OnlyTheInstalledKeepReceivingReleaseWithTheBootstrapUpdatesItself) {
  ReleaseIdentity released{"0.4.21", 3,
                           "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29"};
  platform::LinuxFileSystem fs;
  testsupport::FakeRandom random;
  testsupport::FakeClock clock;
  platform::LinuxProcessRunner runner;
  testsupport::FakeInterfaceLister interfaces(std::vector<platform::NetworkInterface>{});
  pairing::PairingTransports transports;
  const Seams seams{fs,        random, clock, runner, interfaces, platform::DevicePaths::Device(),
                    transports};
  struct Case {
    std::string name;
    std::string bootstrap;
    bool keepReceiving;
    ReleaseIdentity identity;
    std::string path;
    bool enabled;
  };
  // The device install root joined with kInstalledExecutable, matching config.Updater->Root()
  // below.
  const std::string installed = "/mnt/onboard/.adds/inkrelay/bin/inkrelayd";
  const Case cases[] = {
      {"all four hold", "receiver-binary/v1", true, released, installed, true},
      {"path needs cleaning", "receiver-binary/v1", true, released,
       "/mnt/onboard/.adds//inkrelay/./bin/inkrelayd", true},
      {"other bootstrap", "receiver-binary/v2", true, released, installed, false},
      {"no bootstrap", "", true, released, installed, false},
      {"single batch", "receiver-binary/v1", false, released, installed, false},
      {"development build", "receiver-binary/v1", true, ReleaseIdentity{}, installed, false},
      {"started elsewhere", "receiver-binary/v1", true, released, "/tmp/inkrelayd", false},
      {"unknown path", "receiver-binary/v1", true, released, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    receiver::Config config;
    config.KeepReceiving = c.keepReceiving;
    configureUpdater(config, c.bootstrap, c.identity, c.path, seams);
    EXPECT_EQ(config.UpdateRuntimeReady, c.enabled);
    EXPECT_EQ(config.Updater != nullptr, c.enabled);
    if (config.Updater) {
      EXPECT_EQ(config.Updater->Root(), "/mnt/onboard/.adds/inkrelay");
      EXPECT_EQ(config.Updater->TrustPolicy().Floor, 3u);
      EXPECT_EQ(config.Updater->TrustPolicy().Payload, &selfupdate::armExecutable);
    }
  }
  // This test program is not the installed executable.
  receiver::Config config;
  config.KeepReceiving = true;
  // The overload without a path asks the kernel for this test binary's path, which is never the
  // installed one.
  configureUpdater(config, "receiver-binary/v1", released, seams);
  EXPECT_FALSE(config.UpdateRuntimeReady);
}

// A manual clock moved forward by a helper thread, so that waits on it end
// without the test waiting for them.
class RunningClock {
 public:
  // Each real millisecond moves the fake clock by step, so a 40 s wait at 200 ms steps takes about
  // 200 real milliseconds. thread_ is declared last, so clock and stop_ exist before the thread
  // starts.
  explicit RunningClock(std::chrono::milliseconds step) : thread_([this, step] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clock.Advance(step);
      }
    }) {}
  // Joining before the members are destroyed keeps the thread from touching a dead clock.
  ~RunningClock() {
    stop_ = true;
    thread_.join();
  }
  testsupport::FakeClock clock;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class UpdateRuntimeTest : public ::testing::Test {
 protected:
  UpdateRuntimeTest() {
    std::filesystem::create_directories(dir_.path() + "/run");
    // The record names this process, matching the expectedPID that Runtime passes, so the first
    // Start can take over the record.
    WriteFile(record(), std::to_string(getpid()) + "\n");
  }
  std::string record() const { return dir_.path() + "/run/receiver.pid"; }

  // A runtime that starts sh with script; health comes from probe.
  receiverUpdateRuntime Runtime(const std::string& script, platform::Clock& clock,
                                std::function<base::Result<control::UpdateHealth>()> probe = {}) {
    CandidateControl control;
    // With no probe given, every probe fails the way a candidate without a socket yet would, and
    // pollHealth keeps retrying.
    control.Probe = [probe](const base::Context&,
                            const std::string&) -> base::Result<control::UpdateHealth> {
      if (probe) return probe();
      return base::Fail(Error::Text("no socket yet"));
    };
    // Records the nonce so tests can see whether, and with what, activation happened.
    control.Activate = [this](const base::Context&, const std::string&, const std::string& id) {
      activated_ = id;
      return Error();
    };
    // sh receives "-c script"; the stale "--update-probation=old" is stripped by
    // candidateArguments and only ends up as a positional argument when a new nonce is appended.
    return receiverUpdateRuntime("/bin/sh", dir_.path(), {"-c", script, "--update-probation=old"},
                                 dir_.path() + "/session.json", getpid(),
                                 {&runner_, &fs_, &clock, std::move(control)});
  }
  // Waits until the started script has written its marker file.
  void awaitMarker() {
    // Waits up to 2000 × 5 ms of real time, since the child runs on the real clock.
    for (int i = 0; i < 2000 && !Exists(dir_.path() + "/ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(Exists(dir_.path() + "/ready"));
  }

  testsupport::TempDir dir_;
  platform::LinuxProcessRunner runner_;
  platform::LinuxFileSystem fs_;
  std::string activated_;
};

TEST_F(UpdateRuntimeTest, StartedReceiverTakesThePIDRecordAndStopEscalatesToKill) {
  // A 20 ms step makes the 3 s SIGTERM grace pass in about 150 real milliseconds.
  RunningClock running(std::chrono::milliseconds(20));
  // Ignores SIGTERM, as a hung receiver would.
  receiverUpdateRuntime runtime =
      Runtime("trap '' TERM; touch " + dir_.path() + "/ready; while :; do sleep 1; done",
              running.clock);
  auto started = runtime.Start(base::Context::Background(), "0.5.0", "");
  ASSERT_FALSE(started.error) << started.error;
  ASSERT_TRUE(started.process);
  EXPECT_NE(runtime.ExpectedPID(), getpid());
  EXPECT_EQ(ReadFile(record()), std::to_string(runtime.ExpectedPID()) + "\n");
  ASSERT_NO_FATAL_FAILURE(awaitMarker());

  const auto before = running.clock.Steady();
  EXPECT_FALSE(started.process->Stop(base::Context::Background()));
  // At least the grace period passed on the fake clock, showing that SIGTERM alone did not end the
  // child.
  EXPECT_GE(running.clock.Steady() - before, std::chrono::seconds(3));
  EXPECT_EQ(::kill(runtime.ExpectedPID(), 0), -1);  // gone and collected
  // Stopping an exited process sends nothing and succeeds.
  EXPECT_FALSE(started.process->Stop(base::Context::Background()));
  // With empty probation, Activate returns without calling the control function.
  EXPECT_FALSE(started.process->Activate(base::Context::Background()));
  EXPECT_EQ(activated_, "");  // nothing to activate without probation
}

TEST_F(UpdateRuntimeTest, AStartThatCannotTakeThePIDRecordStopsTheChild) {
  testsupport::FakeClock clock;
  // A record naming another PID makes ReplacePID fail, so Start must stop its child again.
  WriteFile(record(), "4242\n");
  receiverUpdateRuntime runtime = Runtime("exec sleep 30", clock);
  auto started = runtime.Start(base::Context::Background(), "0.5.0", "");
  EXPECT_TRUE(started.error.Is(selfupdate::kUpdateStateNeedsReview)) << started.error;
  // The clock never moves, so sleep must have died from SIGTERM within the grace wait for Stop to
  // succeed.
  EXPECT_FALSE(started.process);  // stopped by SIGTERM
  EXPECT_EQ(runtime.ExpectedPID(), getpid());
  EXPECT_EQ(ReadFile(record()), "4242\n");

  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.cancel();
  // Checked before anything is started.
  EXPECT_TRUE(runtime.Start(cancelled.ctx, "0.5.0", "").error.Is(base::kCanceled));
}

TEST_F(UpdateRuntimeTest, HealthWantsTheVersionAndNonceOfTheStart) {
  const std::string nonce(32, 'a');
  struct Case {
    std::string name;
    control::UpdateHealth reply;
    std::string want;
  };
  const Case cases[] = {
      {"healthy", {"0.5.0", nonce, true}, ""},
      {"cannot update itself", {"0.5.0", nonce, false},
       "candidate update bootstrap or trust is incompatible"},
      {"old nonce until the deadline", {"0.5.0", std::string(32, 'b'), true},
       "context deadline exceeded"},
      {"old version until the deadline", {"0.4.21", nonce, true}, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's Start moved the record to its child, so it is reset to this process.
    WriteFile(record(), std::to_string(getpid()) + "\n");
    RunningClock running(std::chrono::milliseconds(200));
    int probes = 0;
    receiverUpdateRuntime runtime = Runtime("exec sleep 30", running.clock, [&] {
      ++probes;
      return base::Result<control::UpdateHealth>(c.reply);
    });
    auto started = runtime.Start(base::Context::Background(), "0.5.0", nonce);
    ASSERT_TRUE(started.process) << started.error;
    const auto before = running.clock.Steady();
    EXPECT_EQ(started.process->Healthy(base::Context::Background()).text(), c.want);
    // A mismatched version or nonce is retried until the 40 s deadline, with up to 200 probes at
    // 200 ms.
    if (c.want == "context deadline exceeded") {
      EXPECT_GE(running.clock.Steady() - before, std::chrono::seconds(40));
      EXPECT_GT(probes, 10);
    } else {
      // A match, or an incompatible candidate, decides the result at the first probe.
      EXPECT_EQ(probes, 1);
    }
    EXPECT_FALSE(started.process->Activate(base::Context::Background()));
    // With a nonce, Activate reaches the control function with exactly that nonce.
    EXPECT_EQ(activated_, nonce);
    EXPECT_FALSE(started.process->Stop(base::Context::Background()));
  }
}

TEST_F(UpdateRuntimeTest, ACandidateThatExitsIsNotWaitedFor) {
  // A clock that never moves means only the exit signal can end Healthy's wait, because every
  // probe fails.
  testsupport::FakeClock clock;  // never moves: only the exit can end the wait
  receiverUpdateRuntime runtime = Runtime("exit 3", clock);
  auto started = runtime.Start(base::Context::Background(), "0.5.0", std::string(32, 'a'));
  ASSERT_TRUE(started.process) << started.error;
  // Stop afterwards finds the exit signal already fired and sends nothing.
  EXPECT_EQ(started.process->Healthy(base::Context::Background()).text(), "candidate exited");
  EXPECT_FALSE(started.process->Stop(base::Context::Background()));
}

}  // namespace
}  // namespace inkrelay::app
