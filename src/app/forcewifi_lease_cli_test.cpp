/*
 * Drives runForceWifiLeaseAction with a real file system in a temporary directory. It builds a new
 * lease for every call, as separate script runs would. The tests walk a whole session for each
 * kind of owner file, with the test switching the e-reader setting between steps. They also check
 * that each refusal exits 2 and leaves the marker and config byte for byte, that show exits 0 on a
 * broken marker, and that a prepare failing part-way is recovered by finishing.
 */
#include "app/forcewifi_lease_cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "forcewifi/lease_test_support.h"
#include "testsupport/fault_filesystem.h"
#include "testsupport/fakes.h"

namespace inkrelay::app {
namespace {

using forcewifi::testing::DeviceSwitchForceWifi;
using forcewifi::testing::Exists;
using forcewifi::testing::OwnerConfigs;
using forcewifi::testing::ReadFileIfAny;
using forcewifi::testing::TempDir;
using forcewifi::testing::WriteFile;

const std::string kFailure = "ForceWifi 租约操作失败：";

std::string format(std::string_view text, std::string_view value) {
  std::string out(text);
  // Replaces the first "%s" with value, mirroring the "{}" the messages are formatted with.
  out.replace(out.find("%s"), 2, value);
  return out;
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class LeaseCliTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_ / "kobo"); }

  Outcome run(const std::string& action) {
    std::ostringstream out, err;
    // A fresh lease each time, so every step knows only what the marker and config files hold.
    forcewifi::ForceWifiLease lease(fs_, random_, config_, marker_);
    int status = runForceWifiLeaseAction(action, lease, out, err);
    return {status, out.str(), err.str()};
  }

  TempDir dir_;
  platform::LinuxFileSystem fs_;
  platform::LinuxRandom random_;
  // kobo/ is created in SetUp, but run/ is not, so the marker starts out absent.
  std::string config_ = dir_ / "kobo/Kobo eReader.conf";
  std::string marker_ = dir_ / "run/forcewifi-lease.json";
};

void expectOutcome(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
}

// The menu's whole course for each kind of owner, the e-reader switching its own
// setting between the actions, ends with the owner's file byte for byte.
TEST_F(LeaseCliTest, WholeSessionRestoresTheOwnersFile) {
  for (const auto& owner : OwnerConfigs()) {
    SCOPED_TRACE(owner.name);
    WriteFile(config_, owner.bytes);
    // Which predicate holds follows the owner's original value.
    const bool ownerTrue = std::string_view(owner.original) == "true";

    expectOutcome(
        run("show"),
        {0,
         "找不到本次 Wi-Fi 恢复记录。为避免误改设置，操作已停止；请通过 USB 检查安装和运行目录。"
         "\n",
         ""});
    expectOutcome(run("prepare"),
                  {0, format("ForceWifi 租约已准备；原始状态：%s。", owner.original) + "\n", ""});
    expectOutcome(
        run("show"),
        {0,
         format("已保存原始 Wi-Fi 保活状态（%s），但尚未确认开启成功。请点击“完成传书并导入”恢复。",
                owner.original) +
             "\n",
         ""});
    // Activation requires the file to say true, so the test switches it on as the e-reader would
    // before mark-active.
    WriteFile(config_, DeviceSwitchForceWifi(*ReadFileIfAny(config_), true));
    expectOutcome(run("mark-active"), {0,
                                       "本次 Wi-Fi 保活已经生效。"
                                       "\n",
                                       ""});
    expectOutcome(
        run("show"),
        {0,
         format("本次 Wi-Fi 保活仍在生效（原始状态：%s）。文件接收结束后请点击“完成传书并导入”。",
                owner.original) +
             "\n",
         ""});
    expectOutcome(run("begin-finish"), {0, "", ""});
    expectOutcome(
        run("show"),
        {0,
         format("本次 Wi-Fi 保活恢复尚未完成（原始状态：%s）。请重试“完成传书并导入”；仍失败时连接 "
                "USB 检查。",
                owner.original) +
             "\n",
         ""});
    expectOutcome(run("original-is-true"), {ownerTrue ? 0 : 1, "", ""});
    expectOutcome(run("original-is-false"), {ownerTrue ? 1 : 0, "", ""});
    // Finalize requires the owner's value to be back, so the setting is switched to the original
    // first.
    WriteFile(config_, DeviceSwitchForceWifi(*ReadFileIfAny(config_), ownerTrue));
    expectOutcome(run("finalize"), {0,
                                    "本次 Wi-Fi 保活基线已经恢复。"
                                    "\n",
                                    ""});

    // After finalize the owner's bytes are back and the marker is gone, so a second finalize fails
    // with marker not found and exit 2.
    EXPECT_EQ(ReadFileIfAny(config_), owner.bytes);
    EXPECT_FALSE(Exists(marker_));
    expectOutcome(run("finalize"), {2, "", kFailure + "force wifi lease marker not found\n"});
  }
}

TEST_F(LeaseCliTest, RefusalsPrintThePrefixAndExitTwo) {
  const std::string none = "[General]\n";
  const std::string off = "[DeveloperSettings]\nForceWifiOn=false\n";
  auto marker = [](const char* phase, const char* original, bool section, bool added,
                   int version = 1) {
    return "{\"version\": " + std::to_string(version) + ", \"phase\": \"" + phase +
           "\", \"original\": \"" + original +
           "\", \"originalDeveloperSectionPresent\": " + (section ? "true" : "false") +
           ", \"projectAddedForceWifiKey\": " + (added ? "true" : "false") + "}\n";
  };
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::string config;
    std::string action;
    std::string error;  // after the prefix
  };
  const Case cases[] = {
      {"action names are case-sensitive", std::nullopt, none, "Show",
       "未知的 ForceWifi 租约动作 "
       "\"Show\""},
      {"unknown action quoted", std::nullopt, none, "finish\n",
       "未知的 ForceWifi 租约动作 "
       "\"finish\\n\""},
      {"prepare over a prepared lease", marker("PREPARED", "absent", false, false), none, "prepare",
       "无线传书正在准备，或上一次开启没有完成；请先完成传书并导入"},
      {"prepare over an active lease", marker("ACTIVE", "absent", false, true), none, "prepare",
       "上一次会话仍保留 Wi-Fi 保活；请先完成传书并导入"},
      {"prepare over a restoring lease", marker("RESTORING", "false", true, false), off, "prepare",
       "上一次会话正在恢复 Wi-Fi 设置；请先重试完成传书并导入"},
      {"prepare over an unreadable lease", marker("ACTIVE", "false", true, false, 2), off,
       "prepare",
       "已有 ForceWifi 租约无法安全读取；请通过 USB 检查："
       "force wifi lease marker is invalid: unsupported version 2"},
      {"predicate before begin-finish", marker("PREPARED", "true", true, false), off,
       "original-is-true",
       "force wifi lease marker is invalid: restore predicate requires RESTORING, found PREPARED"},
      {"activation while the file says false", marker("PREPARED", "false", true, false), off,
       "mark-active",
       "force wifi configuration does not match the required value: activation requires true, "
       "found false"},
      {"begin-finish without a lease", std::nullopt, off, "begin-finish",
       "force wifi lease marker not found"},
      {"finalize while the owner's value is not back", marker("RESTORING", "true", true, false),
       off, "finalize",
       "force wifi configuration does not match the required value: restore requires true, found "
       "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // run/ is cleared for each case, so a case with no marker really has none.
    std::filesystem::remove_all(dir_ / "run");
    if (c.marker) {
      std::filesystem::create_directories(dir_ / "run");
      WriteFile(marker_, *c.marker);
    }
    WriteFile(config_, c.config);
    expectOutcome(run(c.action), {2, "", kFailure + c.error + "\n"});
    // ReadFileIfAny gives nullopt for a missing file, which matches a case that has no marker;
    // either way, every refusal leaves both files as they were.
    EXPECT_EQ(ReadFileIfAny(marker_), c.marker);
    EXPECT_EQ(ReadFileIfAny(config_), c.config);
  }
}

TEST_F(LeaseCliTest, ShowAlwaysSucceeds) {
  std::filesystem::create_directories(dir_ / "run");
  // Text after the JSON makes the marker unreadable, yet show still exits 0.
  WriteFile(marker_, "{\"version\": 1, \"phase\": \"ACTIVE\"} trailing");
  expectOutcome(run("show"),
                {0,
                 "本次 Wi-Fi 恢复记录已损坏或无法读取。操作已安全停止；请通过 USB 保留记录并检查。"
                 "\n",
                 ""});
}

// A prepare that failed part-way is not started over by the menu; finishing
// the session, as the refusal asks, brings back the owner's file.
TEST_F(LeaseCliTest, FailedPrepareIsRecoveredByFinishing) {
  const std::string owner = "[PowerOptions]\r\nAutoOffMinutes=60\r\n";
  WriteFile(config_, owner);
  platform::LinuxFileSystem real;
  testsupport::FaultFileSystem faulty(real);
  // The first syncfs fails, so Prepare fails at persisting the marker. The marker it leaves reads
  // as PREPARED, and the next prepare refuses with that message.
  faulty.FailNth("syncfs", 1);
  testsupport::FakeRandom random;
  forcewifi::ForceWifiLease lease(faulty, random, config_, marker_);
  std::ostringstream out, err;
  EXPECT_EQ(runForceWifiLeaseAction("prepare", lease, out, err), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(err.str().starts_with(
      kFailure + "persist force wifi lease marker: force wifi persistence barrier failed: "))
      << err.str();

  expectOutcome(run("prepare"),
                {2, "",
                 kFailure + "无线传书正在准备，或上一次开启没有完成；请先完成传书并导入"
                            "\n"});
  WriteFile(config_, DeviceSwitchForceWifi(owner, true));  // the menu had already switched it on
  expectOutcome(run("begin-finish"), {0, "", ""});
  // For this owner original-is-true does not hold, giving exit 1, so the setting is switched to
  // false before finalize brings back the owner's bytes.
  expectOutcome(run("original-is-true"), {1, "", ""});
  WriteFile(config_, DeviceSwitchForceWifi(*ReadFileIfAny(config_), false));
  expectOutcome(run("finalize"), {0,
                                  "本次 Wi-Fi 保活基线已经恢复。"
                                  "\n",
                                  ""});
  EXPECT_EQ(ReadFileIfAny(config_), owner);
}

}  // namespace
}  // namespace inkrelay::app
