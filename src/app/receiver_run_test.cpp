// Runs the real executable as the receiver on loopback and checks what the run
// loop promises: its log lines, the files it leaves and its exit status.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  void SetUp() override {
    char tmpl[] = "/tmp/inkrelay-run-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::vector<std::string> sandboxFlags() {
    return {"-listen", "127.0.0.1:0", "-advertise-host", "127.0.0.1",
            "-upload-dir", dir_ + "/staging", "-library-dir", dir_ + "/library",
            "-session-file", dir_ + "/run/session.json", "-status-file", dir_ + "/run/status.txt",
            "-pairing-image-file", dir_ + "/run/pairing.png",
            "-device-identity-file", dir_ + "/device-identity.json",
            "-device-id-file", dir_ + "/device-id",
            "-pairing-sequence-file", dir_ + "/pairing-sequence.json",
            "-device-version-file", dir_ + "/version"};
  }

  void start(std::vector<std::string> extra) {
    std::vector<std::string> args = sandboxFlags();
    args.insert(args.end(), extra.begin(), extra.end());
    std::string log = dir_ + "/stderr";
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(INKRELAYD)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(INKRELAYD, argv.data());
      _exit(127);
    }
  }

  // Waits for the process to end; returns its exit status.
  int wait(std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool waitForFile(const std::string& path) {
    for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(20ms);
    return std::filesystem::exists(path);
  }

  std::string log() { return slurp(dir_ + "/stderr"); }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(ReceiverRunTest, TerminateSignalStopsAndRemovesOwnedFiles) {
  start({});
  ASSERT_TRUE(waitForFile(dir_ + "/run/status.txt")) << log();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/run/session.json"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/run/pairing.png"));
  kill(pid_, SIGTERM);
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
  start({"-ttl", "2s"});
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

// Slow by nature: the probation window is two minutes.
TEST_F(ReceiverRunTest, UnactivatedProbationStopsTheRun) {
  auto started = std::chrono::steady_clock::now();
  start({"-keep-receiving", "-update-probation", "0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(wait(160s), 0);
  auto ran = std::chrono::steady_clock::now() - started;
  EXPECT_GE(ran, 120s);
  EXPECT_LT(ran, 140s);
  EXPECT_THAT(log(), HasSubstr(" receiver update probation expired without activation; stopping\n"));
}

}  // namespace
