#pragma once

// Test support for the control channel: a fresh session directory with a
// session file holding a newly minted ticket (so the control directory under
// /tmp is this test's own), and a stand-in for the receiver's side of the
// control routes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/signal.h"
#include "control/pairing_control_socket.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/filesystem.h"
#include "platform/random.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::control {

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::LinuxRandom random;
    ticket_ = *platform::randomToken(random, 12);
    sessionFile_ = root_ + "/session.json";
    writeSession(ticket_);
  }
  void TearDown() override {
    // A test that failed half-way must not leave its control directory behind.
    std::filesystem::remove_all(pairingControlPath(ticket_).Dir);
  }

  void writeSession(const std::string& ticket) {
    writeFile(sessionFile_,
              base::IndentedJSON(base::OrderedJson{
                  {"state", "ready"},
                  {"active", false},
                  {"version", 1},
                  {"device", {{"id", "device-0123456789ab"}, {"model", "Kobo"}, {"name", "Kobo"}}},
                  {"ticket", ticket},
                  {"startedAt", "2026-01-01T00:00:00Z"},
                  {"expiresAt", "2026-01-01T01:00:00Z"}}) +
                  "\n");
  }
  static void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  platform::LinuxClock clock_;
  testsupport::TempDir tmp_;
  const std::string root_ = tmp_.path();
  std::string ticket_;
  std::string sessionFile_;
};

// The receiver's side of the stop and its logger: a stop is refused while
// Busy is set, as the receiver refuses it while a file is staged.
class FakeReceiver {
 public:
  // The view the control socket gets; FS must outlive it.
  DeviceControlServer View(const std::string& ticket, platform::FileSystem& fs) {
    DeviceControlServer server;
    server.Self = this;
    server.Ticket = ticket;
    server.FS = &fs;
    server.Clock = &clock_;
    server.Logger = base::Logger("receiver: ", true, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    server.RequestStop = [this]() -> base::Error {
      ++StopAsks;
      if (Busy) {
        return base::Error::Api(409, "receiver_busy", kBusyMessage);
      }
      return {};
    };
    server.RaiseStopRequested = [this] { StopRequested.Raise(); };
    return server;
  }
  // Whether a logged line ends with text (after the logger's time stamp).
  bool Logged(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      std::string_view l(line);
      while (!l.empty() && l.back() == '\n') l.remove_suffix(1);
      if (l.ends_with(text)) return true;
    }
    return false;
  }

  static constexpr char kBusyMessage[] = "仍在接收、发布或有未完成批次；没有关闭接收器";
  std::atomic<bool> Busy = false;
  std::atomic<int> StopAsks = 0;
  base::Signal StopRequested;

 private:
  platform::LinuxClock clock_;
  std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
};

}  // namespace inkrelay::control
