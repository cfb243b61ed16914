// The stop command of the real executable against a control socket that this
// test serves for a receiver stand-in: what the person at the e-reader sees
// and whether the receiver was told to stop.
#include <gtest/gtest.h>

#include <chrono>

#include "control/control_test_support.h"
#include "platform/process.h"

namespace inkrelay::control {
namespace {

using base::Context;
using namespace std::chrono_literals;

class RequestStopCliTest : public ControlTest {
 protected:
  platform::ProcessResult stopCommand() {
    platform::Command command;
    command.Path = INKRELAYD;
    command.Args = {"-request-stop", "-session-file", sessionFile_};
    return platform::LinuxProcessRunner().Run(Context::WithTimeout(Context::Background(), 30s).ctx,
                                              command);
  }

  platform::LinuxFileSystem fs_;
  FakeReceiver receiver_;
};

TEST_F(RequestStopCliTest, RefusedWhileBusyAcceptedWhenIdle) {
  auto socket = PairingControlSocket::Start(receiver_.View(ticket_, fs_));
  ASSERT_TRUE(socket.has_value()) << socket.error();

  receiver_.Busy = true;
  platform::ProcessResult refused = stopCommand();
  EXPECT_EQ(refused.Err.text(), "process failed: exit status 1");
  EXPECT_EQ(refused.Stdout, "接收器仍忙或关闭尚未确认；没有强制中断。\n");
  EXPECT_EQ(receiver_.StopAsks, 1);
  EXPECT_FALSE(receiver_.StopRequested.Pending());

  receiver_.Busy = false;
  platform::ProcessResult accepted = stopCommand();
  EXPECT_FALSE(accepted.Err) << accepted.Err << accepted.Stderr;
  EXPECT_EQ(accepted.Stdout, "");
  EXPECT_TRUE(receiver_.StopRequested.Pending());

  EXPECT_FALSE((*socket)->close(Context::WithTimeout(Context::Background(), 5s).ctx));
}

TEST_F(RequestStopCliTest, NoReceiverIsAFailure) {
  platform::ProcessResult result = stopCommand();
  EXPECT_EQ(result.Err.text(), "process failed: exit status 1");
  EXPECT_EQ(result.Stdout, "接收器仍忙或关闭尚未确认；没有强制中断。\n");
}

}  // namespace
}  // namespace inkrelay::control
