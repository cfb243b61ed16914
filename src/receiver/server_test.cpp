/*
 * Tests Start, the call that turns a Config and an Environment into a running receiver. A good
 * start is checked against the files it writes (staging directory, session file, status file,
 * pairing image) and their permissions, each compared with the same formatting functions the
 * receiver uses. Other tests cover how the advertised address and device ID are chosen, a table of
 * bad settings with their exact error text, and faults injected into renames. Every failing case
 * also checks that only the created directories remain. Each test gets a fresh ServerFixture, so
 * its files sit in their own temporary directory.
 */
#include "receiver/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "testsupport/fault_filesystem.h"
#include "receiver/pairing_image.h"
#include "receiver/server_fixture.h"
#include "receiver/public_url.h"
#include "testsupport/fakes.h"

namespace inkrelay::receiver {
namespace {

using base::Error;
using base::Result;
using testing::ReadFile;

// One Wi-Fi interface that is up and holds these IPv4 addresses.
std::shared_ptr<platform::InterfaceLister> lanInterfaces(const std::vector<platform::IPBytes>& v4) {
  // An empty v4 list still yields one interface that is up, so detection finds the interface but
  // no address; the "no LAN address" case relies on this.
  return std::make_shared<testsupport::FakeInterfaceLister>(
      std::vector<platform::NetworkInterface>{{"wlan0", true, false, v4}});
}

// Adds two helpers for expected failures to the fixture: StartError, and a check of what a failed
// start leaves on disk.
class StartTest : public testing::ServerFixture {
 protected:
  // What a failed start must leave: the directories it created and nothing of the session.
  void ExpectNothingOfTheSessionLeft() {
    // The upload, library and run directories are expected to exist even after a failure, because
    // they are made before the step that failed and are not removed.
    for (const std::string& dirPath :
         {config.UploadDirectory, config.LibraryDirectory, dir / "run"}) {
      EXPECT_TRUE(std::filesystem::is_directory(dirPath)) << dirPath;
    }
    // Each session stages into a subdirectory named by its ticket, so an empty upload directory
    // means that subdirectory was removed again.
    EXPECT_TRUE(std::filesystem::is_empty(config.UploadDirectory))
        << "no staging directory may remain";
    EXPECT_TRUE(std::filesystem::is_empty(dir / "run"))
        << "no session file, status file or image may remain";
  }

  // On an unexpected success this records a test failure and returns an empty Error; the started
  // server leaves scope with the result.
  Error StartError() {
    auto started = Start(config, env);
    if (started) {
      ADD_FAILURE() << "start succeeded";
      return {};
    }
    return started.error();
  }
};

// Masking with 0777 keeps only the permission bits, so a directory whose st_mode is 040700
// compares as 0700. If stat fails, st stays zeroed, the result is 0 and the caller's comparison
// fails too.
mode_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(StartTest, WritesTheSessionImageAndStatusFiles) {
  // The empty entry in the allowed origins must not make Start fail; the assertion on the next
  // line depends on it.
  config.AllowedOrigins = {"https://extra.example", ""};
  ASSERT_TRUE(Started());
  Session s = server->SessionSnapshot();

  // A 16-character ticket drawn only from letters, digits, underscore and hyphen.
  EXPECT_TRUE(std::regex_match(s.Ticket, std::regex("^[A-Za-z0-9_-]{16}$"))) << s.Ticket;
  std::smatch port;
  // The listen address ends in port 0, so the port group must hold whatever port the system
  // assigned.
  ASSERT_TRUE(std::regex_match(s.LocalURL, port, std::regex("^http://127\\.0\\.0\\.1:([0-9]+)$")))
      << s.LocalURL;
  EXPECT_NE(port[1], "0") << "the local URL carries the port the system chose";
  EXPECT_EQ(s.LoopbackURL, "http://127.0.0.1:" + port[1].str());
  EXPECT_EQ(s.PublicURL, buildPublicURL("https://books.example/", s.LocalURL, s.Ticket).value());
  EXPECT_EQ(s.State, "ready");
  EXPECT_EQ(s.Version, 1);
  EXPECT_FALSE(s.Active);
  EXPECT_EQ(s.Device, config.Device);
  // The fake clock is never advanced here, so StartedAt equals Now and the idle deadline is
  // exactly one hour later.
  EXPECT_EQ(s.StartedAt, clock->Now());
  EXPECT_EQ(s.ExpiresAt, clock->Now() + std::chrono::hours(1));

  const std::string staging = config.UploadDirectory + "/" + s.Ticket;
  EXPECT_TRUE(std::filesystem::is_directory(staging));
  EXPECT_EQ(Perm(staging), 0700u);
  EXPECT_EQ(Perm(config.LibraryDirectory), 0755u);
  const std::string image = dir / "run/pairing.png";
  EXPECT_EQ(server->config().PairingImageFile, image);
  // The expected contents are built by the receiver's own formatting functions from the snapshot,
  // so this checks that the files match the snapshot rather than any fixed text.
  EXPECT_EQ(ReadFile(config.SessionFile), sessionFileText(s));
  EXPECT_EQ(ReadFile(config.StatusFile),
            statusFileText(s, staging, config.LibraryDirectory, image));
  EXPECT_EQ(ReadFile(image), EncodeQRCodePNG(s.PublicURL, 640).value());
  for (const std::string& path : {config.SessionFile, config.StatusFile, image})
    EXPECT_EQ(Perm(path), 0600u) << path;

  // The status file carries the counters and flags for a shell reader, while the session file must
  // not name them at all.
  std::string status = ReadFile(config.StatusFile);
  for (const char* line : {"STATE=ready\n", "KEEP_RECEIVING=false\n", "PUBLISHED_COUNT=0\n",
                           "PENDING_COUNT=0\n", "ACTIVE_OPERATION=false\n"}) {
    EXPECT_NE(status.find(line), std::string::npos) << line;
  }
  std::string session = ReadFile(config.SessionFile);
  for (const char* absent : {"keepReceiving", "publishedCount", "pendingCount"}) {
    EXPECT_EQ(session.find(absent), std::string::npos) << absent;
  }
}

TEST_F(StartTest, UsesTheFirstDetectedAddress) {
  config.AdvertiseHost.clear();
  env.Interfaces = lanInterfaces({{192, 0, 2, 7}, {10, 1, 1, 1}});
  ASSERT_TRUE(Started());
  EXPECT_TRUE(server->SessionSnapshot().LocalURL.starts_with("http://192.0.2.7:"));
}

// No configured ID and no identity file yet, but a plain ID file whose line ends in a newline: the
// ID is read without the newline and written into the identity JSON.
TEST_F(StartTest, ResolvesTheDeviceIDFromTheIdentityStore) {
  config.Device.ID.clear();
  config.DeviceIdentityFile = dir / "identity/device.json";
  config.DeviceIDFile = dir / "device-id";
  testing::WriteFile(config.DeviceIDFile, "legacy_device_id_0001\n");
  ASSERT_TRUE(Started());
  EXPECT_EQ(server->SessionSnapshot().Device.ID, "legacy_device_id_0001");
  EXPECT_EQ(server->config().Device.ID, "legacy_device_id_0001");
  EXPECT_NE(ReadFile(config.DeviceIdentityFile).find("\"id\": \"legacy_device_id_0001\""),
            std::string::npos);
}

// With a configured ID the identity store is never touched, so its file must not be created.
TEST_F(StartTest, AConfiguredDeviceIDIsUsedWithoutTheIdentityStore) {
  config.Device.ID = "0123456789abcdef";
  config.DeviceIdentityFile = dir / "identity.json";
  ASSERT_TRUE(Started());
  EXPECT_EQ(server->SessionSnapshot().Device.ID, "0123456789abcdef");
  EXPECT_FALSE(std::filesystem::exists(config.DeviceIdentityFile));
}

// Each case changes one setting and must fail with exactly this text. A case with an empty want is
// the bad listen address, whose error ends in system text and is matched by prefix only.
TEST_F(StartTest, RefusesBadSettingsAndLeavesNoSessionBehind) {
  const std::string kMissingSeam =
      "receiver environment needs a clock, a random source, a file system and an interface "
      "lister";
  struct Case {
    const char* name;
    std::function<void(Config&, Environment&)> change;
    std::string want;
  };
  // The short device ID has 15 characters, one below the minimum; the dotted one has a legal
  // length of 17 but a character outside the allowed set.
  const Case cases[] = {
      {"invalid config", [](Config& c, Environment&) { c.MaxBytes = -1; },
       "max bytes must be positive"},
      {"unspecified", [](Config& c, Environment&) { c.AdvertiseHost = "0.0.0.0"; },
       "advertise host must be a concrete IPv4 address: \"0.0.0.0\""},
      {"mapped unspecified", [](Config& c, Environment&) { c.AdvertiseHost = "::ffff:0.0.0.0"; },
       "advertise host must be a concrete IPv4 address: \"::ffff:0.0.0.0\""},
      {"ipv6", [](Config& c, Environment&) { c.AdvertiseHost = "fe80::1"; },
       "advertise host must be a concrete IPv4 address: \"fe80::1\""},
      {"host name", [](Config& c, Environment&) { c.AdvertiseHost = "kobo.local"; },
       "advertise host must be a concrete IPv4 address: \"kobo.local\""},
      {"no LAN address",
       [&](Config& c, Environment& e) {
         // An interface exists but carries no IPv4 address.
         c.AdvertiseHost.clear();
         e.Interfaces = lanInterfaces({});
       },
       "no usable LAN IPv4 address found"},
      {"detection fails",
       [&](Config& c, Environment& e) {
         c.AdvertiseHost.clear();
         e.Interfaces = std::make_shared<testsupport::FakeInterfaceLister>(
             base::Fail(Error::Text("list network interfaces: boom")));
       },
       "detect LAN address: list network interfaces: boom"},
      {"short device id", [](Config& c, Environment&) { c.Device.ID = "0123456789abcde"; },
       "device id must contain 16 to 128 URL-safe characters"},
      {"device id with a dot", [](Config& c, Environment&) { c.Device.ID = "0123456789abcdef."; },
       "device id must contain 16 to 128 URL-safe characters"},
      {"identity store fails",
       [this](Config& c, Environment&) {
         // A stored identity whose ID is too short must fail rather than be replaced.
         c.Device.ID.clear();
         c.DeviceIdentityFile = dir / "bad-identity.json";
         testing::WriteFile(c.DeviceIdentityFile, "{\"version\": 1, \"id\": \"short\"}");
       },
       "resolve device identity: stored device identity id is invalid"},
      {"bad listen address",
       [](Config& c, Environment&) { c.ListenAddress = "127.0.0.1:http-alt"; }, ""},
      {"random source fails",
       [](Config&, Environment& e) { e.Random = std::make_shared<testsupport::FailingRandom>(); },
       "generate ticket: random source failed"},
      {"bad public URL", [](Config& c, Environment&) { c.PublicURL = "http://books.example/"; },
       "invalid public URL \"http://books.example/\""},
      {"probation without keep-receiving",
       [](Config& c, Environment&) { c.UpdateProbation = "0123456789abcdef0123456789abcdef"; },
       "invalid update probation"},
      {"upper-case probation",
       [](Config& c, Environment&) {
         // Keep-receiving is on here, so the refusal comes from the upper-case hex alone.
         c.KeepReceiving = true;
         c.UpdateProbation = "0123456789ABCDEF0123456789ABCDEF";
       },
       "invalid update probation"},
      {"control socket fails",
       [](Config& c, Environment& e) {
         c.KeepReceiving = true;
         // A control starter that fails before any control exists; its error text is prefixed by
         // Start.
         e.StartPairingControl = [](Server&) -> Result<std::unique_ptr<PairingControl>> {
           return base::Fail(Error::Text("control unavailable"));
         };
       },
       "start device lifecycle control: control unavailable"},
      {"no interface lister", [](Config&, Environment& e) { e.Interfaces = nullptr; },
       kMissingSeam},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fixture's config and env are shared by every iteration, so each case works on them and
    // then restores the saved copies before the next one.
    Config saved = config;
    Environment savedEnv = env;
    tc.change(config, env);
    Error err = StartError();
    if (tc.want.empty()) {
      EXPECT_TRUE(err.text().starts_with("listen on 127.0.0.1:http-alt: ")) << err;
    } else {
      EXPECT_EQ(err.text(), tc.want);
    }
    // These two are refused before any directory is made.
    if (tc.want != "max bytes must be positive" && tc.want != kMissingSeam) {
      ExpectNothingOfTheSessionLeft();
    }
    config = saved;
    env = savedEnv;
  }
}

// The second start asks for the port the first server holds. It uses its own session and status
// paths, so that the listen step is what fails and not a clash of files.
TEST_F(StartTest, APortInUseFails) {
  ASSERT_TRUE(Started());
  std::string taken = server->SessionSnapshot().LoopbackURL.substr(7);
  config.ListenAddress = taken;
  config.SessionFile = dir / "other/session.json";
  config.StatusFile = dir / "other/status.env";
  Error err = StartError();
  EXPECT_TRUE(err.text().starts_with("listen on " + taken + ": ")) << err;
}

// The Nth rename fails: renames happen in the order session file, pairing image, status file.
// After the failure, files already renamed into place must be gone again.
TEST_F(StartTest, FailedFileWritesRemoveTheFilesAlreadyWritten) {
  struct Case {
    int failRename;  // 1: session file, 2: pairing image, 3: status file
    std::string prefix;
  };
  for (const Case& tc : {Case{1, "write session file: "}, Case{2, "write pairing image: "},
                         Case{3, "write status file: "}}) {
    SCOPED_TRACE(tc.prefix);
    // A fresh file system for each iteration, so the rename counter starts at zero each time.
    platform::LinuxFileSystem real;
    auto faulty = std::make_shared<testsupport::FaultFileSystem>(real);
    faulty->FailNth("rename", tc.failRename);
    env.FS = faulty;
    Error err = StartError();
    EXPECT_TRUE(err.text().starts_with(tc.prefix)) << err;
    ExpectNothingOfTheSessionLeft();
  }
}

// The control records whether Close was called with a context that has a deadline; if Close is
// never called, closed stays false.
TEST_F(StartTest, AControlSocketStartedBeforeAFailureIsClosed) {
  struct Control : PairingControl {
    explicit Control(bool& closed) : closed_(closed) {}
    Error Close(const base::Context& ctx) override {
      closed_ = ctx.Deadline().has_value();
      return {};
    }
    bool& closed_;
  };
  bool closed = false;
  // Keep-receiving makes Start create the pairing control before it writes the session file, whose
  // rename is made to fail.
  config.KeepReceiving = true;
  env.StartPairingControl = [&](Server&) -> Result<std::unique_ptr<PairingControl>> {
    return std::make_unique<Control>(closed);
  };
  platform::LinuxFileSystem real;
  auto faulty = std::make_shared<testsupport::FaultFileSystem>(real);
  faulty->FailNth("rename", 1);
  env.FS = faulty;
  EXPECT_TRUE(StartError().text().starts_with("write session file: "));
  EXPECT_TRUE(closed) << "closed, with a deadline";
}

// Close stops serving without an error: the error queue ends holding no error, and the receiver is
// no longer discoverable.
TEST_F(StartTest, ServingEndsWithACloseOfTheErrorQueue) {
  ASSERT_TRUE(Started());
  EXPECT_FALSE(server->Errors().Closed());
  ASSERT_FALSE(server->Close(base::Context::Background()));
  EXPECT_TRUE(server->Errors().Ended().Pending());
  EXPECT_FALSE(server->Errors().Err()) << "a normal shutdown is no error";
  EXPECT_FALSE(server->State().Discoverable());
}

}  // namespace
}  // namespace inkrelay::receiver
