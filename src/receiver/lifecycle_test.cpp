#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/text.h"
#include "testsupport/fault_filesystem.h"
#include "receiver/server_fixture.h"

namespace inkrelay::receiver {
namespace {

using namespace std::chrono;
using base::Error;
using testing::ReadFile;

const system_clock::time_point kNineThirty = sys_days(2026y / 1 / 1) + hours(9) + minutes(30);

class LifecycleTest : public testing::ServerFixture {
 protected:
  LifecycleTest() { clock->SetWall(kNineThirty); }

  std::string StatusFile() { return ReadFile(config.StatusFile); }
  bool StatusHas(const std::string& line) {
    return StatusFile().find(line + "\n") != std::string::npos;
  }
};

const char kBusyUpdating[] = "接收器正在传输、处理批次或更新，请完成当前操作后再试";
const char kClosing[] = "接收器正在关闭，请重新开启无线传输";
const char kStopRefused[] = "仍在接收、发布或有未完成批次；没有关闭接收器";

void ExpectAPIError(const Error& err, int status, const std::string& code,
                    const std::string& message) {
  ASSERT_TRUE(err);
  const base::ApiError* api = err.AsApi();
  ASSERT_NE(api, nullptr) << err;
  EXPECT_EQ(api->Status, status);
  EXPECT_EQ(api->Code, code);
  EXPECT_EQ(api->Message, message);
}

TEST_F(LifecycleTest, OperationsSlideTheIdleDeadlineAndShowInTheFiles) {
  ASSERT_TRUE(Started());
  EXPECT_EQ(server->ExpiryState().ExpiresAt, kNineThirty + hours(1));
  server->LifecycleChanged().TryTake();

  clock->Advance(minutes(30));  // 10:00
  ASSERT_FALSE(server->beginOperation());
  EXPECT_TRUE(server->LifecycleChanged().TryTake());
  Expiry during = server->ExpiryState();
  EXPECT_TRUE(during.Active);
  EXPECT_EQ(during.ExpiresAt, kNineThirty + minutes(90));
  EXPECT_TRUE(StatusHas("STATE=receiving"));
  EXPECT_TRUE(StatusHas("ACTIVE_OPERATION=true"));
  EXPECT_TRUE(StatusHas("EXPIRES_AT=2026-01-01T11:00:00Z"));
  EXPECT_NE(ReadFile(config.SessionFile).find("\"active\": true"), std::string::npos);

  clock->Advance(minutes(50));  // 10:50
  server->endOperation();
  EXPECT_TRUE(server->LifecycleChanged().TryTake());
  Expiry after = server->ExpiryState();
  EXPECT_FALSE(after.Active);
  EXPECT_EQ(after.ExpiresAt, sys_days(2026y / 1 / 1) + hours(11) + minutes(50));
  EXPECT_TRUE(StatusHas("STATE=ready"));
  EXPECT_TRUE(StatusHas("ACTIVE_OPERATION=false"));
  EXPECT_TRUE(StatusHas("EXPIRES_AT=2026-01-01T11:50:00Z"));
  EXPECT_TRUE(StatusHas(
      "EXPIRES_AT_UNIX=" +
      std::to_string(duration_cast<seconds>(after.ExpiresAt.time_since_epoch()).count())));
  Session s = server->SessionSnapshot();
  EXPECT_EQ(ReadFile(config.SessionFile), sessionFileText(s));
  EXPECT_EQ(StatusFile(),
            statusFileText(s, ServerTestPeer::StagingDirectory(*server), config.LibraryDirectory,
                           server->config().PairingImageFile));

  server->endOperation();  // an extra end never drives the count below zero
  ASSERT_FALSE(server->beginOperation());
  EXPECT_TRUE(server->ExpiryState().Active);
  server->endOperation();
  EXPECT_FALSE(server->ExpiryState().Active);
}

TEST_F(LifecycleTest, AnOperationMayBeginUpToTheDeadlineInstant) {
  ASSERT_TRUE(Started());
  clock->Advance(hours(1));
  ASSERT_FALSE(server->beginOperation());
  server->endOperation();  // the deadline is now an hour later again

  clock->Advance(hours(1) + nanoseconds(1));
  ExpectAPIError(server->beginOperation(), 409, "receiver_closing", kClosing);
  EXPECT_FALSE(server->ExpiryState().Active);
}

TEST_F(LifecycleTest, ManualStopNeedsAnIdleSessionWithNothingStaged) {
  ASSERT_TRUE(Started());
  ASSERT_FALSE(server->beginOperation());
  ExpectAPIError(server->requestStop(), 409, "receiver_busy", kStopRefused);
  server->endOperation();

  ServerTestPeer::Stage(*server, "book.epub");
  ExpectAPIError(server->requestStop(), 409, "receiver_busy", kStopRefused);
  EXPECT_FALSE(ServerTestPeer::DiscoveryUnavailable(*server));

  // Staged files do not hold off an idle stop; Close discards them.
  EXPECT_FALSE(server->RequestIdleStop(clock->Now()));
  clock->Advance(hours(2));
  EXPECT_TRUE(server->RequestIdleStop(clock->Now()));
  EXPECT_TRUE(ServerTestPeer::DiscoveryUnavailable(*server));
  EXPECT_TRUE(StatusHas("STATE=closing"));
  EXPECT_TRUE(StatusHas("PENDING_COUNT=1"));
}

TEST_F(LifecycleTest, AcceptedManualStopClosesTheSession) {
  ASSERT_TRUE(Started());
  ASSERT_FALSE(server->requestStop());
  EXPECT_TRUE(ServerTestPeer::DiscoveryUnavailable(*server));
  EXPECT_TRUE(StatusHas("STATE=closing"));
  EXPECT_NE(ReadFile(config.SessionFile).find("\"state\": \"closing\""), std::string::npos);
  ExpectAPIError(server->beginOperation(), 409, "receiver_closing", kClosing);
}

TEST_F(LifecycleTest, IdleStopWaitsForRunningOperationsAndTheDeadline) {
  ASSERT_TRUE(Started());
  ASSERT_FALSE(server->beginOperation());
  clock->Advance(hours(3));
  EXPECT_FALSE(server->RequestIdleStop(clock->Now()));
  EXPECT_TRUE(server->ticketValid(Ticket())) << "a long operation keeps its ticket";
  server->endOperation();
  EXPECT_FALSE(server->RequestIdleStop(clock->Now() + hours(1) - nanoseconds(1)));
  EXPECT_TRUE(server->RequestIdleStop(clock->Now() + hours(1)));
}

TEST_F(LifecycleTest, CompletedBatchReadsAsClosing) {
  ASSERT_TRUE(Started());
  ServerTestPeer::CompleteBatch(*server, 3);
  EXPECT_EQ(server->PublishedCount(), 3);
  EXPECT_TRUE(StatusHas("STATE=closing"));
  EXPECT_TRUE(StatusHas("PUBLISHED_COUNT=3"));
  EXPECT_NE(ReadFile(config.SessionFile).find("\"publishedCount\": 3,"), std::string::npos);
}

TEST_F(LifecycleTest, ProbationHoldsTheServerBusy) {
  config.KeepReceiving = true;
  config.UpdateProbation = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(Started());
  EXPECT_TRUE(server->ExpiryState().Active);
  ExpectAPIError(server->beginOperation(), 409, "receiver_busy", kBusyUpdating);
  ExpectAPIError(server->requestStop(), 409, "receiver_busy", kStopRefused);
}

TEST_F(LifecycleTest, FailedStateWritesAreLoggedAndTheStateStillChanges) {
  // Outlives the server, which closes its lock on the upload root through it.
  static platform::LinuxFileSystem real;
  auto faulty = std::make_shared<testsupport::FaultFileSystem>(real);
  env.FS = faulty;
  ASSERT_TRUE(Started());
  const int renames = faulty->Calls("rename");
  faulty->FailNth("rename", renames + 1);  // the next session file write
  ASSERT_FALSE(server->beginOperation());
  EXPECT_TRUE(server->ExpiryState().Active);
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(
                "session stage=extend outcome=error target=session error=\"write session file: "),
            std::string::npos)
      << lines.back();
  EXPECT_TRUE(StatusHas("STATE=receiving")) << "the status file is still written";

  faulty->FailNth("rename", faulty->Calls("rename") + 2);  // the status file this time
  server->endOperation();
  EXPECT_TRUE(
      log.Has("session stage=extend outcome=error target=status error=\"write status file: "));
}

TEST_F(LifecycleTest, CloseRemovesEverythingTheSessionOwnsOnce) {
  ASSERT_TRUE(Started());
  const std::string staging = ServerTestPeer::StagingDirectory(*server);
  std::filesystem::create_directories(staging + "/sub");
  testing::WriteFile(staging + "/book.epub", "epub");
  testing::WriteFile(staging + "/sub/x", "x");
  ASSERT_FALSE(server->Close(base::Context::Background()));
  EXPECT_TRUE(server->Errors().Closed());
  EXPECT_FALSE(server->Errors().Err());
  for (const std::string& path :
       {staging, config.SessionFile, config.StatusFile, server->config().PairingImageFile}) {
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  EXPECT_TRUE(std::filesystem::exists(config.UploadDirectory));
  ExpectAPIError(server->beginOperation(), 409, "receiver_closing", kClosing);
  EXPECT_FALSE(server->Close(base::Context::Background()));
}

TEST_F(LifecycleTest, CloseLeavesFilesOfANewerRunAlone) {
  ASSERT_TRUE(Started());
  const std::string staging = ServerTestPeer::StagingDirectory(*server);
  Session newer = server->SessionSnapshot();
  newer.Ticket = "ZZZZZZZZZZZZZZZZ";
  testing::WriteFile(config.SessionFile, sessionFileText(newer));
  ASSERT_FALSE(server->Close(base::Context::Background()));
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_EQ(ReadFile(config.SessionFile), sessionFileText(newer));
  EXPECT_TRUE(std::filesystem::exists(config.StatusFile));
  EXPECT_TRUE(std::filesystem::exists(server->config().PairingImageFile));
}

class FakeControl : public PairingControl {
 public:
  explicit FakeControl(std::vector<std::string>& order, std::string name, Error err = {})
      : order_(order), name_(std::move(name)), err_(std::move(err)) {}
  Error Close(const base::Context&) override {
    order_.push_back(name_);
    return err_;
  }

 private:
  std::vector<std::string>& order_;
  std::string name_;
  Error err_;
};

TEST_F(LifecycleTest, CloseStopsDisplayAndControlAndReportsTheFailure) {
  std::vector<std::string> order;
  config.KeepReceiving = true;
  env.StartPairingControl = [&](Server&) -> base::Result<std::unique_ptr<PairingControl>> {
    return std::make_unique<FakeControl>(order, "control", Error::Text("control stuck"));
  };
  ASSERT_TRUE(Started());
  EXPECT_EQ(server->Close(base::Context::Background()).text(), "control stuck");
  EXPECT_EQ(order, (std::vector<std::string>{"control"}));
  Error late = server->Display().scheduleObserved(
      dir / "add-code-1.png", [](const base::Context&, const std::string&) { return Error(); },
      [](const base::Context&, const Error&) {});
  EXPECT_TRUE(late.Is(display::kDisplayClosing)) << late;
  EXPECT_FALSE(std::filesystem::exists(config.SessionFile)) << "owned state goes whatever failed";
}

}  // namespace
}  // namespace inkrelay::receiver
