// The stop command against the real executable running as a receiver on
// loopback: refused while the receiver is busy, which then keeps serving, and
// accepted when it is idle, which then ends and removes its socket and files.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "control/control_test_support.h"
#include "net/client.h"
#include "platform/process.h"
#include "testsupport/launcher.h"

namespace inkrelay::control {
namespace {

using base::Context;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ReceiverStopTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    fs::remove(sessionFile_);
    sessionFile_ = root_ + "/run/session.json";
  }
  void TearDown() override {
    if (receiver_) {
      (void)receiver_->Signal(SIGKILL);  // Only when a test failed half-way.
      (void)receiver_->Wait(Context::Background());
    }
    ControlTest::TearDown();
  }

  // Starts the receiver and waits until it has written its files; its ticket
  // then names the control directory that TearDown removes if need be.
  void startReceiver(std::vector<std::string> extra) {
    std::vector<std::string> args = testsupport::SandboxFlags(root_);
    args.push_back("-keep-receiving");
    args.insert(args.end(), extra.begin(), extra.end());
    platform::Command command = commandFor(args);
    command.Stdout = platform::Stream::kDiscard;
    command.Stderr = platform::Stream::kInherit;  // the receiver's log, for a failing test
    auto child = platform::LinuxProcessRunner().Start(command);
    ASSERT_TRUE(child.has_value()) << child.error();
    receiver_ = std::move(*child);
    for (int i = 0; i < 500 && !fs::exists(root_ + "/run/status.txt"); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::exists(root_ + "/run/status.txt"));
    auto session = base::ParseStrictJSON(slurp(sessionFile_));
    ASSERT_TRUE(session.has_value());
    ticket_ = session->value("ticket", "");
    loopback_ = session->value("loopbackUrl", "");
  }

  // The executable with args, under the test wrapper when there is one.
  static platform::Command commandFor(const std::vector<std::string>& args) {
    std::vector<std::string> argv = testsupport::CommandLine(INKRELAYD, args);
    platform::Command command;
    command.Path = argv.front();
    command.Args.assign(argv.begin() + 1, argv.end());
    return command;
  }

  platform::ProcessResult stopCommand() {
    platform::Command command = commandFor({"-request-stop", "-session-file", sessionFile_});
    return platform::LinuxProcessRunner().Run(Context::WithTimeout(Context::Background(), 30s).ctx,
                                              command);
  }

  // The receiver's exit, or the context's error while it keeps running.
  base::Error receiverExit(std::chrono::seconds within) {
    base::Error err = receiver_->Wait(Context::WithTimeout(Context::Background(), within).ctx);
    if (!err.Is(base::kDeadlineExceeded)) receiver_.reset();
    return err;
  }

  int healthStatus() {
    net::ClientRequest request;
    request.URL = loopback_ + "/health";
    auto reply = net::Client({.Dial = net::TCPDialer(clock_)})
                     .Do(Context::WithTimeout(Context::Background(), 5s).ctx, request);
    return reply ? reply->Status : 0;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<platform::ChildProcess> receiver_;
  std::string loopback_;
};

TEST_F(ReceiverStopTest, IdleReceiverStops) {
  ASSERT_NO_FATAL_FAILURE(startReceiver({}));
  const std::string dir = pairingControlPath(ticket_).Dir;
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(dir)));

  platform::ProcessResult stop = stopCommand();
  EXPECT_FALSE(stop.Err) << stop.Err << stop.Stderr;
  EXPECT_EQ(stop.Stdout, "");

  EXPECT_FALSE(receiverExit(20s)) << "the receiver ends with status 0";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
  EXPECT_FALSE(fs::exists(sessionFile_));
}

// A receiver in update probation counts one operation in progress from its
// start, the way an upload or a staged book keeps it busy.
TEST_F(ReceiverStopTest, BusyReceiverRefusesAndKeepsServing) {
  ASSERT_NO_FATAL_FAILURE(startReceiver({"-update-probation", "0123456789abcdef0123456789abcdef"}));

  platform::ProcessResult stop = stopCommand();
  EXPECT_EQ(stop.Err.text(), "process failed: exit status 1");
  EXPECT_EQ(stop.Stdout, "接收器仍忙或关闭尚未确认；没有强制中断。\n");

  EXPECT_TRUE(receiverExit(1s).Is(base::kDeadlineExceeded)) << "still running";
  EXPECT_EQ(healthStatus(), 200);
  EXPECT_TRUE(fs::exists(sessionFile_));
  EXPECT_TRUE(fs::is_directory(pairingControlPath(ticket_).Dir));

  ASSERT_FALSE(receiver_->Signal(SIGTERM));
  EXPECT_FALSE(receiverExit(20s));
  EXPECT_FALSE(fs::exists(fs::symlink_status(pairingControlPath(ticket_).Dir)));
}

TEST_F(ReceiverStopTest, StagedBookRefusesTheStop) {
  ASSERT_NO_FATAL_FAILURE(startReceiver({}));
  net::ClientRequest upload;
  upload.Method = "POST";
  upload.URL = loopback_ + "/api/upload?ticket=" + ticket_ + "&name=staged.txt";
  upload.Body = "a staged book";
  auto uploaded = net::Client({.Dial = net::TCPDialer(clock_)})
                      .Do(Context::WithTimeout(Context::Background(), 10s).ctx, upload);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
  ASSERT_EQ(uploaded->Status, 201) << uploaded->Body;

  platform::ProcessResult stop = stopCommand();
  EXPECT_EQ(stop.Err.text(), "process failed: exit status 1");
  EXPECT_EQ(stop.Stdout, "接收器仍忙或关闭尚未确认；没有强制中断。\n");
  EXPECT_TRUE(receiverExit(1s).Is(base::kDeadlineExceeded)) << "still running";
  EXPECT_EQ(healthStatus(), 200);

  ASSERT_FALSE(receiver_->Signal(SIGTERM));
  EXPECT_FALSE(receiverExit(20s));
}

}  // namespace
}  // namespace inkrelay::control
