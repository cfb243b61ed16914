#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/network.h"
#include "platform/random.h"
#include "receiver/server.h"
#include "receiver/test_support.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fakes.h"

namespace inkrelay::receiver {

namespace testing {

// The refusal of an operation once the session is closing.
inline constexpr char kClosing[] = "接收器正在关闭，请重新开启无线传输";

// err is the API error with this status, code and message.
inline void ExpectAPIError(const base::Error& err, int status, const std::string& code,
                           const std::string& message) {
  ASSERT_TRUE(err);
  const base::ApiError* api = err.AsApi();
  ASSERT_NE(api, nullptr) << err;
  EXPECT_EQ(api->Status, status);
  EXPECT_EQ(api->Code, code);
  EXPECT_EQ(api->Message, message);
}

// Collects the lines of a logger.
class LogCapture {
 public:
  std::shared_ptr<const base::Logger> Logger() {
    return std::make_shared<const base::Logger>("receiver: ", true, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when some line contains text.
  bool Has(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A receiver on 127.0.0.1 with a fake clock, all of its files in a fresh
// temporary directory.
class ServerFixture : public ::testing::Test {
 protected:
  ServerFixture() {
    clock = std::make_shared<testsupport::FakeClock>();
    env.Clock = clock;
    env.FS = std::make_shared<FreeSpaceFS>(
        real, [](const std::string&) { return base::Result<uint64_t>(uint64_t{1} << 30); });
    env.Random = std::make_shared<platform::LinuxRandom>();
    env.Interfaces = std::make_shared<testsupport::FakeInterfaceLister>(
        std::vector<platform::NetworkInterface>{});
    config.AdvertiseHost = "127.0.0.1";
    config.ListenAddress = "127.0.0.1:0";
    config.Device = {"device-0123456789abcdef", "Kobo Libra 2", "Libra 2"};
    config.ReceiverVersion = "1.2.3";
    config.PublicOrigin = "https://books.example";
    config.LibraryDirectory = dir / "Books";
    config.UploadDirectory = dir / "staging";
    config.SessionFile = dir / "run/session.json";
    config.StatusFile = dir / "run/status.env";
    config.Logger = log.Logger();
  }

  // Starts the receiver; false (with the error reported) when it fails.
  bool Started() {
    auto started = Start(config, env);
    if (!started) {
      ADD_FAILURE() << "start: " << started.error();
      return false;
    }
    server = std::move(*started);
    return true;
  }

  std::string Ticket() { return server->SessionSnapshot().Ticket; }

  platform::LinuxFileSystem real;  // under every test's file system
  platform::LinuxClock realClock;  // the test's own clients' sockets
  TempDir dir;
  LogCapture log;
  std::shared_ptr<testsupport::FakeClock> clock;
  Environment env;
  Config config;
  std::unique_ptr<Server> server;
};

}  // namespace testing
}  // namespace inkrelay::receiver
