// Runs the real executable as the receiver on loopback and checks what a run
// promises end to end: its log lines, the files it leaves and its exit status.
// The run loop's timers are tested on a fake clock in run_loop_test.cpp.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/launcher.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReceiverRunTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra) {
    std::vector<std::string> args = inkrelay::testsupport::SandboxFlags(dir_);
    args.insert(args.end(), extra.begin(), extra.end());
    std::filesystem::remove(dir_ + "/stderr");
    receiver_ = std::make_unique<inkrelay::testsupport::Launched>(INKRELAYD, args, dir_ + "/stderr");
  }

  // Waits for the process to end; returns its exit status.
  int wait(std::chrono::seconds limit = 20s) { return receiver_->Wait(limit); }

  bool waitForFile(const std::string& path) {
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(20ms);
    return std::filesystem::exists(path);
  }

  std::string log() { return slurp(dir_ + "/stderr"); }

  inkrelay::testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::unique_ptr<inkrelay::testsupport::Launched> receiver_;
};

TEST_F(ReceiverRunTest, TerminateSignalStopsAndRemovesOwnedFiles) {
  start({});
  ASSERT_TRUE(waitForFile(dir_ + "/run/status.txt")) << log();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/run/session.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/run/pairing.png"));
  receiver_->Signal(SIGTERM);
  EXPECT_EQ(wait(), 0);
  std::string text = log();
  EXPECT_THAT(text, HasSubstr(" Inkrelay Receiver 0.1.0-dev started\n"));
  EXPECT_THAT(text, HasSubstr(" upload idle timeout: 1m15s\n"));
  EXPECT_THAT(text, HasSubstr(" stopping receiver\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/session.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/status.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/pairing.png"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/staging"));
}

TEST_F(ReceiverRunTest, IdleSessionEndsByItself) {
  start({"-ttl", "1s"});
  EXPECT_EQ(wait(), 0);
  EXPECT_THAT(log(), HasSubstr(" session idle timeout elapsed; stopping receiver\n"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/session.json"));
}

TEST_F(ReceiverRunTest, StartFailuresAreLoggedAndStillExitZero) {
  struct Case {
    std::vector<std::string> flags;
    std::string line;
  } cases[] = {
      {{"-ttl", "-1s"}, " start receiver: session TTL must be positive\n"},
      {{"-library-dir", dir_ + "/staging/inner"},
       " start receiver: upload and library directories must not overlap\n"},
      {{"-device-id", "short"}, " start receiver: device id must contain 16 to 128 URL-safe characters\n"},
      {{"-public-origin", "http://quillpost.example"},
       " start receiver: public origin must be an HTTPS origin: \"http://quillpost.example\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    start(c.flags);
    EXPECT_EQ(wait(), 0);
    EXPECT_THAT(log(), HasSubstr(c.line));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/session.json"));
  }
}

TEST_F(ReceiverRunTest, DeviceIDWithPairingStateRefusesToStart) {
  std::ofstream(dir_ + "/pairing-sequence.json") << "{}";
  start({"-device-id", "abcdefghijklmnop"});
  EXPECT_EQ(wait(), 0);
  EXPECT_THAT(log(), HasSubstr(" pairing requires persistent device identity, not --device-id\n"));
  EXPECT_THAT(log(), Not(HasSubstr("started")));
}

}  // namespace
