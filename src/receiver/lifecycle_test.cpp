/*
 * Tests Server::Close through a started ServerFixture. A first Close removes the staging tree and
 * the session, status and pairing image files, but only while the session file still carries this
 * run's ticket. A second Close reports nothing. Closing stops pairing control and the display,
 * returns the control's failure, and still removes the owned files.
 */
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
using testing::ExpectAPIError;
using testing::kClosing;
using testing::ReadFile;

const system_clock::time_point kNineThirty = sys_days(2026y / 1 / 1) + hours(9) + minutes(30);

class LifecycleTest : public testing::ServerFixture {
 protected:
  // Pins the fake clock's wall time before any test starts the server.
  LifecycleTest() { clock->SetWall(kNineThirty); }
};

TEST_F(LifecycleTest, CloseRemovesEverythingTheSessionOwnsOnce) {
  ASSERT_TRUE(Started());
  const std::string staging = server->State().Files().StagingDirectory;
  std::filesystem::create_directories(staging + "/sub");
  testing::WriteFile(staging + "/book.epub", "epub");
  testing::WriteFile(staging + "/sub/x", "x");
  // Close must return no error here; removeTree's recursion takes the staged file and the nested
  // subdirectory with its file.
  ASSERT_FALSE(server->Close(base::Context::Background()));
  EXPECT_TRUE(server->Errors().Closed());
  EXPECT_FALSE(server->Errors().Err());
  for (const std::string& path :
       {staging, config.SessionFile, config.StatusFile, server->config().PairingImageFile}) {
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  // Only the session's staging directory goes; the upload directory above it stays.
  EXPECT_TRUE(std::filesystem::exists(config.UploadDirectory));
  // Close leaves the state closing, so a new operation is refused with 409.
  ExpectAPIError(server->beginOperation(), 409, "receiver_closing", kClosing);
  // The second call takes Close's early return on closed_ and reports no error.
  EXPECT_FALSE(server->Close(base::Context::Background()));
}

TEST_F(LifecycleTest, CloseLeavesFilesOfANewerRunAlone) {
  ASSERT_TRUE(Started());
  const std::string staging = server->State().Files().StagingDirectory;
  Session newer = server->SessionSnapshot();
  // A ticket that differs from this run's makes removeOwnedState treat the session file as another
  // run's and return before unlinking anything.
  newer.Ticket = "ZZZZZZZZZZZZZZZZ";
  testing::WriteFile(config.SessionFile, sessionFileText(newer));
  ASSERT_FALSE(server->Close(base::Context::Background()));
  // Staging is still removed, because removeStagingDirectory runs before the session file is read.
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
  // The fake records its Close and returns an error. The display closed without one, so Close
  // keeps this error as its result.
  env.StartPairingControl = [&](Server&) -> base::Result<std::unique_ptr<PairingControl>> {
    return std::make_unique<FakeControl>(order, "control", Error::Text("control stuck"));
  };
  ASSERT_TRUE(Started());
  EXPECT_EQ(server->Close(base::Context::Background()).text(), "control stuck");
  EXPECT_EQ(order, (std::vector<std::string>{"control"}));
  // After Close the display must refuse new work with kDisplayClosing.
  Error late = server->Display().scheduleObserved(
      dir / "add-code-1.png", [](const base::Context&, const std::string&) { return Error(); },
      [](const base::Context&, const Error&) {});
  EXPECT_TRUE(late.Is(display::kDisplayClosing)) << late;
  EXPECT_FALSE(std::filesystem::exists(config.SessionFile)) << "owned state goes whatever failed";
}

}  // namespace
}  // namespace inkrelay::receiver
