#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/random.h"
#include "receiver/server.h"
#include "receiver/test_support.h"
#include "testsupport/fake_clock.h"

namespace inkrelay::receiver {

// Reaches into a Server the way the features that own uploads, batches and
// updates do, so that their effect on the session can be set up in tests.
class ServerTestPeer {
 public:
  static void Stage(Server& s, const std::string& name) {
    std::lock_guard lock(s.stateMu_);
    s.uploaded_.insert(name);
  }
  static void CompleteBatch(Server& s, int64_t published) {
    std::lock_guard lock(s.stateMu_);
    s.uploaded_.clear();
    s.publishedCount_ += published;
    s.completed_ = true;
    s.writeStateLocked();
  }
  static bool DiscoveryUnavailable(Server& s) {
    std::lock_guard lock(s.stateMu_);
    return s.discoveryUnavailable_;
  }
  static FeatureRoutes& Features(Server& s) { return s.features_; }
  static const std::string& StagingDirectory(Server& s) { return s.stagingDirectory_; }
};

namespace testing {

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
    env.FS = std::make_shared<platform::LinuxFileSystem>();
    env.Random = std::make_shared<platform::LinuxRandom>();
    env.DetectLANIPv4 = [] {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{});
    };
    env.DiskFreeBytes = [](const std::string&) {
      return base::Result<uint64_t>(uint64_t{1} << 30);
    };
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

  TempDir dir;
  LogCapture log;
  std::shared_ptr<testsupport::FakeClock> clock;
  Environment env;
  Config config;
  std::unique_ptr<Server> server;
};

}  // namespace testing
}  // namespace inkrelay::receiver
