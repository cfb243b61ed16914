#include "app/self_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/json.h"
#include "testsupport/fault_filesystem.h"
#include "selfupdate/transaction.h"
#include "selfupdate/update_fixture.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fakes.h"
#include "testsupport/launcher.h"

namespace inkrelay::app {
namespace {

using base::Error;
using selfupdate::fixture::Exists;
using selfupdate::fixture::ReadFile;
using selfupdate::fixture::WriteFile;

// A PID that no process can have: the kernel hands out only smaller ones.
int unusedPID() {
  std::ifstream in("/proc/sys/kernel/pid_max");
  int max = 0;
  in >> max;
  return max;
}

TEST(UpdatePIDQuiescentTest, Table) {
  selfupdate::fixture::TempDir dir;
  const std::string record = dir.path() + "/run/receiver.pid";
  platform::LinuxFileSystem fs;
  const std::string self = std::to_string(getpid());
  const std::string dead = std::to_string(unusedPID());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int expected;
    std::string want;  // empty for success
  };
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
    std::filesystem::remove_all(dir.path() + "/run");
    std::filesystem::create_directories(dir.path() + "/run");
    c.arrange();
    EXPECT_EQ(updatePIDQuiescent(fs, dir.path(), c.expected).text(), c.want);
  }
}

// Never reached: the installations below are cut short before any start.
class NoRuntime final : public selfupdate::Runtime {
 public:
  Started Start(const base::Context&, const std::string&, const std::string&) override {
    return {nullptr, Error::Text("no runtime in this test")};
  }
};

class RecoveryModeTest : public ::testing::Test {
 protected:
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
    selfupdate::Manager manager(
        root, selfupdate::Policy{selfupdate::fixture::TrustedKeys(key_), 1, "receiver-binary/v1"},
        faulty, random_, clock_, [&](std::string_view label) {
          if (label == at) faulty.CrashAfter(faulty.MutatingCalls());
          return Error();
        });
    std::string package = selfupdate::fixture::Package(
        key_, selfupdate::fixture::ManifestFor(key_, newExe_, "0.5.0", 2), newExe_);
    selfupdate::StringReader body(package);
    auto staged = manager.Stage(body);
    ASSERT_TRUE(staged) << staged.error();
    NoRuntime runtime;
    ASSERT_TRUE(manager.Apply(
        base::Context::Background(), staged->ID, [] { return Error(); }, &runtime));
    ASSERT_EQ(ReadFile(root + "/bin/inkrelayd"), newExe_);
  }
  static std::string phase(const std::string& root) {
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
  selfupdate::fixture::TempDir dir;
  const std::string root = dir.path() + "/inkrelay";
  interruptedUpdate(root, "target:1");
  ASSERT_EQ(phase(root), "applying");
  std::ostringstream err;
  EXPECT_EQ(runUpdateRecoveryMode(err, root, fs_, random_, clock_), 0);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(selfupdate::fixture::InstalledFiles(root), oldFiles_);
  EXPECT_EQ(phase(root), "rolled-back");

  std::filesystem::remove_all(root);
  interruptedUpdate(root, "journal:probation");
  WriteFile(root + "/run/receiver.pid", std::to_string(getpid()) + "\n");
  EXPECT_EQ(runUpdateRecoveryMode(err, root, fs_, random_, clock_), 1);
  EXPECT_EQ(err.str(), "接收器更新恢复尚未确认，请保留记录并通过 USB 检查。\n");
  EXPECT_EQ(phase(root), "probation");
  EXPECT_EQ(ReadFile(root + "/bin/inkrelayd"), newExe_);

  // Once the receiver that the record names has gone, recovery goes ahead.
  WriteFile(root + "/run/receiver.pid", std::to_string(unusedPID()) + "\n");
  EXPECT_EQ(runUpdateRecoveryMode(err, root, fs_, random_, clock_), 0);
  EXPECT_EQ(selfupdate::fixture::InstalledFiles(root), oldFiles_);
}

// The recovery mode on the literal device path, as the launcher runs it.
TEST_F(RecoveryModeTest, DeviceInstallRootInPrivateMountNamespace) {
  if (std::system("unshare --mount --propagation private -- true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs root and unshare --mount to give /mnt/onboard a private tmpfs";
  }
  selfupdate::fixture::TempDir dir;
  const std::string prepared = dir.path() + "/prepared";
  const std::string result = dir.path() + "/result";
  auto recover = [&] {
    std::filesystem::remove_all(result);
    std::filesystem::create_directories(result);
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
  WriteFile(prepared + "/run/receiver.pid", std::to_string(getpid()) + "\n");
  testsupport::Outcome refused = recover();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "接收器更新恢复尚未确认，请保留记录并通过 USB 检查。\n");
  EXPECT_EQ(phase(result), "probation");
  EXPECT_EQ(ReadFile(result + "/bin/inkrelayd"), newExe_);
}

}  // namespace
}  // namespace inkrelay::app
