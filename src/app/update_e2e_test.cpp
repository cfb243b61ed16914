// A whole self-update of the real executable on the device's literal install
// path, in a private mount namespace with a tmpfs over /mnt: a package whose
// payload cannot run is rolled back to a fresh process of the previous
// version, and a good package is committed, probed, activated and keeps
// serving. The executables are test builds that trust the test signing key
// and take payloads built for this machine, since the device's ARM
// executables cannot run here.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "control/update_health.h"
#include "platform/filesystem.h"
#include "selfupdate/bundle.h"
#include "selfupdate/inventory.h"
#include "selfupdate/update_fixture.h"
#include "testsupport/launcher.h"
#include "testsupport/raw_http.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::app {
namespace {

using namespace std::chrono_literals;
namespace fx = selfupdate::fixture;
using testsupport::HttpConn;
using testsupport::JsonOf;
using testsupport::StatusOf;

const std::string kRoot = "/mnt/onboard/.adds/inkrelay";
const std::string kExecutable = kRoot + "/bin/inkrelayd";
const std::string kSessionFile = kRoot + "/run/session.json";
const std::string kPIDRecord = kRoot + "/run/receiver.pid";

// The executable without its symbols: a package holds at most 32 MiB.
std::string Stripped(const std::string& path, const std::string& scratch) {
  const std::string out = scratch + "/" + std::filesystem::path(path).filename().string();
  if (std::system(("strip -o '" + out + "' '" + path + "'").c_str()) != 0) return "";
  return fx::ReadFile(out);
}

// Starts the receiver the way the launcher does: the installed executable
// with the bootstrap flag, then the PID record. Every receiver that follows
// inherits its standard error, so log holds them all.
std::unique_ptr<testsupport::Launched> Launch(const std::string& log) {
  auto launched = std::make_unique<testsupport::Launched>(
      kExecutable,
      std::vector<std::string>{"-keep-receiving", "-self-update-bootstrap", "receiver-binary/v1",
                               "-listen", "127.0.0.1:0", "-advertise-host", "127.0.0.1",
                               "-device-id", "e2e-device-0123456789"},
      log);
  fx::WriteFile(kPIDRecord, std::to_string(launched->pid()) + "\n");
  return launched;
}

struct Session {
  uint16_t port = 0;
  std::string ticket;
};

// The session that the receiver named by the PID record serves, once its
// status answers.
std::optional<Session> Serving(std::chrono::seconds wait = 30s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    auto json = base::OrderedJson::parse(fx::ReadFile(kSessionFile), nullptr, false);
    if (json.is_object() && json.contains("localUrl") && json.contains("ticket")) {
      std::string url = json["localUrl"];
      Session s{static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))), json["ticket"]};
      HttpConn conn(s.port);
      if (conn.Connected() && conn.Send("GET /api/status?ticket=" + s.ticket +
                                        " HTTP/1.1\r\nHost: kobo\r\n\r\n")) {
        if (StatusOf(conn.ReadResponse(2000ms).value_or("")) == 200) return s;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

std::string Call(const Session& s, const std::string& method, const std::string& path,
                 std::string_view type = {}, std::string_view body = {},
                 const std::string& query = {}) {
  HttpConn conn(s.port);
  std::string head =
      method + " " + path + "?ticket=" + s.ticket + query + " HTTP/1.1\r\nHost: kobo\r\n";
  if (!type.empty()) head += "Content-Type: " + std::string(type) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!conn.Send(head + std::string(body))) return "";
  return conn.ReadResponse(60000ms).value_or("");
}

// Uploads and starts the package on the serving receiver.
void Update(const std::string& package, const std::string& version) {
  std::optional<Session> s = Serving();
  ASSERT_TRUE(s);
  std::string status = Call(*s, "GET", "/api/status");
  ASSERT_EQ(JsonOf(status)["capabilities"].back(), "receiver-update/v1") << status;
  std::string staged = Call(*s, "POST", "/api/receiver-update/prepare",
                            "application/vnd.quillpost.receiver-update", package);
  ASSERT_EQ(StatusOf(staged), 201) << staged;
  base::OrderedJson confirm = {{"id", JsonOf(staged)["id"]}, {"version", version}};
  std::string applied =
      Call(*s, "POST", "/api/receiver-update/apply", "application/json", base::CompactJSON(confirm));
  ASSERT_EQ(StatusOf(applied), 202) << applied;
}

// Waits for a child of this process (or an orphan it adopted) to exit.
bool Reaped(pid_t pid, std::chrono::seconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int RecordedPID() { return std::stoi(fx::ReadFile(kPIDRecord)); }

// Whatever receiver the PID record names when the test ends, passed or not,
// goes with it: it would otherwise outlive the test.
struct StopRecorded {
  ~StopRecorded() {
    if (!fx::Exists(kPIDRecord)) return;
    const pid_t pid = RecordedPID();
    if (pid > 1 && ::kill(pid, SIGKILL) == 0) (void)waitpid(pid, nullptr, 0);
  }
};

std::string Phase() {
  return base::OrderedJson::parse(fx::ReadFile(kRoot + "/updates/active/journal.json"))["phase"];
}

TEST(UpdateEndToEndTest, BrokenPayloadRollsBackAndAGoodOneIsActivated) {
#if defined(__SANITIZE_ADDRESS__)
  // Known without stripping ninety megabytes twice.
  GTEST_SKIP() << "a sanitizer build's executables exceed the 32 MiB an update may carry; "
                  "scripts/test.sh runs this test in the release build";
#endif
  testsupport::TempDir scratch;
  platform::LinuxFileSystem fs;
  const std::string oldBytes = Stripped(INKRELAYD_UPDATE_OLD, scratch.path());
  const std::string newBytes = Stripped(INKRELAYD_UPDATE_NEW, scratch.path());
  ASSERT_FALSE(oldBytes.empty());
  ASSERT_FALSE(newBytes.empty());
  // Installed executables and payloads are at most 32 MiB, as on the device;
  // a sanitizer build is several times larger than a release build.
  if (std::max(oldBytes.size(), newBytes.size()) > static_cast<size_t>(selfupdate::kMaxPayloadBytes)) {
    GTEST_SKIP() << "this build's executables (" << newBytes.size()
                 << " bytes stripped) exceed the 32 MiB an update may carry; scripts/test.sh runs "
                    "this test in the release build";
  }
  // A mount namespace needs a single-threaded process and root.
  if (::unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "needs root (CAP_SYS_ADMIN) to give /mnt a private tmpfs: unshare: "
                 << std::strerror(errno);
  }
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("inkrelay-e2e", "/mnt", "tmpfs", 0, "mode=0755"), 0);
  // Receivers started by receivers become ours when their parent exits.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::array<std::string, 3> oldFiles = fx::InstallationFiles(oldBytes, "0.4.21");
  fx::Install(kRoot, oldFiles);
  std::filesystem::create_directories(kRoot + "/run");
  const updatepackage::SigningKey key = fx::TestOnlySigningKey();

  const std::string log = scratch / "receivers.log";
  StopRecorded stopRecorded;
  auto logged = [&] { return "--- receivers' log ---\n" + fx::ReadFile(log); };

  // 1. A payload that passes every check but cannot run: this machine's ELF
  // header over filler.
  std::string broken = newBytes.substr(0, 64) + std::string(64 * 1024, 'x');
  std::unique_ptr<testsupport::Launched> launched = Launch(log);
  const pid_t first = launched->pid();
  ASSERT_NO_FATAL_FAILURE(Update(
      fx::Package(key, fx::ManifestFor(key, broken, "0.5.0", 4), broken), "0.5.0"))
      << logged();
  ASSERT_EQ(launched->Wait(120s), 0) << "the first receiver did not exit\n" << logged();
  const pid_t restored = RecordedPID();
  EXPECT_NE(restored, first);
  EXPECT_EQ(::kill(restored, 0), 0) << "the PID record names no running process";
  EXPECT_EQ(fx::InstalledFiles(kRoot), oldFiles);
  EXPECT_EQ(Phase(), "rolled-back") << logged();
  auto health = control::ProbeUpdateHealth(base::Context::Background(), fs, kSessionFile);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(*health, (control::UpdateHealth{"0.4.21", "", true}));

  // 2. A good package, from the restored process.
  ASSERT_NO_FATAL_FAILURE(Update(
      fx::Package(key, fx::ManifestFor(key, newBytes, "0.5.0", 4), newBytes), "0.5.0"));
  ASSERT_TRUE(Reaped(restored, 120s)) << "the restored receiver did not exit\n" << logged();
  const pid_t updated = RecordedPID();
  EXPECT_NE(updated, restored);
  EXPECT_EQ(::kill(updated, 0), 0);
  EXPECT_EQ(Phase(), "committed") << logged();
  EXPECT_EQ(fx::ReadFile(kExecutable), newBytes);
  auto journal = base::OrderedJson::parse(fx::ReadFile(kRoot + "/updates/active/journal.json"));
  for (size_t i = 0; i < selfupdate::kTargets.size(); ++i) {
    EXPECT_EQ(selfupdate::digest(fx::ReadFile(kRoot + "/" + std::string(selfupdate::kTargets[i]))),
              journal["new"][i].get<std::string>());
  }
  EXPECT_EQ(fx::ReadFile(kRoot + "/updates/floor.json"), "{\"sequence\":4}");

  // Activated and serving: browsers may send books again.
  std::optional<Session> s = Serving();
  ASSERT_TRUE(s);
  std::string status = Call(*s, "GET", "/api/status");
  EXPECT_EQ(JsonOf(status)["version"], "0.5.0");
  health = control::ProbeUpdateHealth(base::Context::Background(), fs, kSessionFile);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(*health, (control::UpdateHealth{"0.5.0", "", true}));
  std::string upload =
      Call(*s, "POST", "/api/upload", "application/octet-stream", "a book", "&name=e2e.txt");
  EXPECT_EQ(StatusOf(upload) / 100, 2) << upload;

  ::kill(updated, SIGTERM);
  EXPECT_TRUE(Reaped(updated, 30s));
}

}  // namespace
}  // namespace inkrelay::app
