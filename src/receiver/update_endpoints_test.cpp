// The update endpoints through a real receiver on loopback with a real update
// manager on a temporary install root, and the probation calls on the real
// control socket.

#include "receiver/update_endpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "control/control_client.h"
#include "control/update_health.h"
#include "receiver/server_fixture.h"
#include "selfupdate/transaction.h"
#include "selfupdate/update_fixture.h"
#include "testsupport/raw_http.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::receiver {
namespace {

using base::Error;
using base::OrderedJson;
using testsupport::BodyOf;
using testsupport::HttpConn;
using testsupport::JsonOf;
using testsupport::StatusOf;
namespace fx = selfupdate::fixture;

// The media type a prepare request must carry exactly: the refusal table shows that adding a
// charset parameter to it still gets 415.
constexpr std::string_view kPackageType = "application/vnd.quillpost.receiver-update";

// Opens a fresh connection for each request and returns the raw response, or an empty string if
// sending or reading fails. A contentLength of -1 declares the body's own size; any other value is
// sent as Content-Length unchanged, so a test can declare 33558657 bytes while sending a far
// shorter package.
std::string Request(uint16_t port, const std::string& method, const std::string& target,
                    std::string_view contentType, std::string_view body,
                    int64_t contentLength = -1) {
  HttpConn conn(port);
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: kobo\r\n";
  // An empty type sends no Content-Type header at all, which is how the cancel row in the refusal
  // table is tested.
  if (!contentType.empty()) head += "Content-Type: " + std::string(contentType) + "\r\n";
  head += "Content-Length: " +
          std::to_string(contentLength >= 0 ? contentLength : static_cast<int64_t>(body.size())) +
          "\r\n\r\n";
  if (!conn.Send(head + std::string(body))) return "";
  return conn.ReadResponse().value_or("");
}

// An error body as the endpoints write it: the code, and the message when
// the row has one.
OrderedJson ErrorBody(std::string_view code, std::string_view message = {}) {
  OrderedJson j = OrderedJson::object();
  j["error"] = code;
  if (!message.empty()) j["message"] = message;
  return j;
}

// The real file system, but with the free space the test sets. It outlives
// the fixture's server, which it serves.
platform::LinuxFileSystem& realFileSystem() {
  // Constructed on first use and shared by every SpaceFileSystem, so each test's wrapper forwards
  // to the same instance.
  static platform::LinuxFileSystem fs;
  return fs;
}
// Forwards every call to the real file system except Statfs, so a test can make the prepare
// endpoint's space check pass or fail without filling a disk.
class SpaceFileSystem final : public platform::ForwardingFileSystem {
 public:
  SpaceFileSystem() : ForwardingFileSystem(realFileSystem()) {}
  // The path is ignored, so every path reports the same free space; the first field is always 1.
  base::Result<platform::FsStat> Statfs(const std::string&) override {
    return platform::FsStat{1, free.load()};
  }
  // Starts at 1 GiB. It is atomic because the test thread writes it while the running server may
  // read it through Statfs.
  std::atomic<uint64_t> free{uint64_t{1} << 30};
};

// Each test gets a fresh temporary install root holding a 4096-byte executable at version 1.2.3.
// Updates stay off until EnableUpdates runs, and that call, like any change to config or env, must
// come before Started() for the server to see it.
class UpdateEndpointsTest : public testing::ServerFixture {
 protected:
  UpdateEndpointsTest() : key_(fx::TestOnlySigningKey()) {
    fx::Install(root_.path(), fx::InstallationFiles(fx::ArmExecutable(4096, 'o'), "1.2.3"));
    config.KeepReceiving = true;
  }

  // Turns updates on: a manager on the install root trusting the test key
  // above floor 3.
  void EnableUpdates() {
    // With Floor 3, a package with sequence 3 is refused as not newer, while the default sequence
    // 4 from Package() passes.
    selfupdate::Policy policy;
    policy.Keys = fx::TrustedKeys(key_);
    policy.Floor = 3;
    policy.Bootstrap = std::string(selfupdate::kUpdateBootstrap);
    // The manager works on the same install root that the constructor populated, using the
    // fixture's real file system, random source and clock.
    config.Updater = std::make_shared<selfupdate::Manager>(root_.path(), policy, fs_, random_,
                                                           clock_);
    config.UpdateRuntimeReady = true;
  }

  // Each call signs a fresh manifest over an 8192-byte payload, which is why a staged summary
  // reports 8192 bytes; version and sequence vary to build newer or not-newer packages.
  std::string Package(std::string version = "1.3.0", uint64_t sequence = 4) {
    std::string payload = fx::ArmExecutable(8192, 'n');
    return fx::Package(key_, fx::ManifestFor(key_, payload, std::move(version), sequence), payload);
  }

  uint16_t Port() {
    // Assumes the port begins at character 17 of LocalURL; stoi stops at the first non-digit, so
    // anything after the port is ignored.
    return static_cast<uint16_t>(std::stoi(server->SessionSnapshot().LocalURL.substr(17)));
  }
  // Every update route needs the session ticket, and the first test shows the ticket is checked
  // even while updates are off.
  std::string Target(const std::string& path) { return path + "?ticket=" + Ticket(); }
  std::string Prepare(std::string_view package, std::string_view type = kPackageType) {
    return Request(Port(), "POST", Target("/api/receiver-update/prepare"), type, package);
  }
  std::string Confirm(const std::string& action, const OrderedJson& body) {
    return Request(Port(), "POST", Target("/api/receiver-update/" + action), "application/json",
                   base::CompactJSON(body));
  }
  // The workspace exists only while an update is staged, so tests use it to confirm that a refusal
  // left nothing behind.
  bool Workspace() { return fx::Exists(root_.path() + "/updates/active"); }

  testsupport::TempDir root_;
  updatepackage::SigningKey key_;
  platform::LinuxFileSystem fs_;
  platform::LinuxRandom random_;
  platform::LinuxClock clock_;
};

TEST_F(UpdateEndpointsTest, DisabledUpdatesStillCheckTheTicketFirst) {
  ASSERT_TRUE(Started());
  std::string refused = Request(Port(), "GET", "/api/receiver-update?ticket=wrong", "", "");
  // A wrong ticket gets 401 rather than the 404 that disabled updates give, so the ticket check
  // comes first.
  EXPECT_EQ(StatusOf(refused), 401);
  EXPECT_EQ(JsonOf(refused), ErrorBody("invalid_ticket"));

  std::string unavailable = Request(Port(), "GET", Target("/api/receiver-update"), "", "");
  EXPECT_EQ(StatusOf(unavailable), 404);
  EXPECT_EQ(JsonOf(unavailable),
            ErrorBody("update_unavailable", "当前接收器不支持无线更新；传书可继续使用。"));

  std::string status = Request(Port(), "GET", Target("/api/status"), "", "");
  // With updates off, exactly these three capabilities are advertised, without receiver-update/v1.
  EXPECT_EQ(JsonOf(status)["capabilities"],
            OrderedJson({"book-upload/v1", "confirmed-publication/v1", "continuous-batches/v1"}));
}

TEST_F(UpdateEndpointsTest, EnabledUpdatesAreAdvertisedAndAnIdleWorkspaceReadsIdle) {
  EnableUpdates();
  ASSERT_TRUE(Started());
  std::string status = Request(Port(), "GET", Target("/api/status"), "", "");
  // receiver-update/v1 is expected as the last entry once updates are on.
  EXPECT_EQ(JsonOf(status)["capabilities"].back(), "receiver-update/v1");
  std::string idle = Request(Port(), "GET", Target("/api/receiver-update"), "", "");
  EXPECT_EQ(StatusOf(idle), 200);
  // The body is compared byte for byte, including the trailing newline.
  EXPECT_EQ(BodyOf(idle), "{\"phase\":\"idle\"}\n");
}

TEST_F(UpdateEndpointsTest, OtherMethodsPathsAndMediaTypesAreRefused) {
  EnableUpdates();
  ASSERT_TRUE(Started());
  struct Case {
    std::string method, path, type;
    int status;
    std::string code;
  };
  // Wrong methods and unknown paths get 404 not_found even with a valid ticket. On the real
  // routes, any media type other than the exact expected one, or none at all, gets 415.
  const Case cases[] = {
      {"GET", "/api/receiver-update/prepare", "", 404, "not_found"},
      {"POST", "/api/receiver-update", "application/json", 404, "not_found"},
      {"POST", "/api/receiver-update/install", "application/json", 404, "not_found"},
      {"PUT", "/api/receiver-update/apply", "application/json", 404, "not_found"},
      {"POST", "/api/receiver-update/prepare", std::string(kPackageType) + "; charset=utf-8", 415,
       "update_content_type"},
      {"POST", "/api/receiver-update/prepare", "application/octet-stream", 415,
       "update_content_type"},
      {"POST", "/api/receiver-update/apply", "text/plain", 415, "update_content_type"},
      {"POST", "/api/receiver-update/cancel", "", 415, "update_content_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.type);
    // Every case sends "{}" as its body, so each refusal comes from the method, path or type
    // alone.
    std::string reply = Request(Port(), c.method, Target(c.path), c.type, "{}");
    EXPECT_EQ(StatusOf(reply), c.status);
    EXPECT_EQ(JsonOf(reply), ErrorBody(c.code));
  }
}

TEST_F(UpdateEndpointsTest, RefusedPackagesLeaveNoWorkspaceAndTheNextPackageIsAccepted) {
  auto space = std::make_shared<SpaceFileSystem>();
  // Set before Started() so the server's Statfs calls reach the SpaceFileSystem.
  env.FS = space;
  const uint64_t freeBytes = uint64_t{1} << 30;
  EnableUpdates();
  ASSERT_TRUE(Started());

  // A key from a different 32-byte seed, which the policy does not trust.
  auto other = updatepackage::SigningKey::FromSeed(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("another-signing-seed-of-32-byte!"), 32));
  ASSERT_TRUE(other);
  const std::string payload = fx::ArmExecutable(8192, 'n');
  selfupdate::Manifest foreign = fx::ManifestFor(key_, payload, "1.3.0", 4);
  // Signed by the trusted key but built for another target, so the answer is update_requires_usb
  // rather than a signature failure.
  foreign.Target = "linux-arm64";
  std::string corrupt = Package();
  // Flipping one bit of the last byte leaves the signed manifest intact but breaks the payload,
  // giving update_package_invalid.
  corrupt.back() ^= 1;

  struct Case {
    std::string name;
    std::string package;
    int64_t declared;  // -1: the package's length
    uint64_t free;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"signed by an unknown key",
       fx::Package(*other, fx::ManifestFor(*other, payload, "1.3.0", 4), payload), -1,
       freeBytes, 400, "update_signature_invalid", "更新包来源校验未通过，没有安装。"},
      {"payload not what the manifest says", corrupt, -1, freeBytes, 400,
       "update_package_invalid", "更新包不完整、已损坏或格式不正确，没有安装。"},
      {"over the size limit", Package(), 33558657, freeBytes, 400, "update_package_invalid",
       "更新包不完整、已损坏或格式不正确，没有安装。"},
      {"sequence at the floor", Package("1.3.0", 3), -1, freeBytes, 409, "update_not_newer",
       "这个更新包不是更新版本；没有重复安装或降级。"},
      {"another target", fx::Package(key_, foreign, payload), -1, freeBytes, 409,
       "update_requires_usb", "这次更新需要通过 USB 安装；仍可继续传书。"},
      // The executable (4 KiB), twice the package and 2 MiB spare, above the
      // 64 MiB reserve: one byte short.
      {"no space", Package(), -1, 0, 507, "update_space", "更新所需空间不足；没有替换接收器。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t declared = c.declared >= 0 ? c.declared : static_cast<int64_t>(c.package.size());
    // Rows with a nonzero free value keep 1 GiB, so only their own fault applies. A zero row gets
    // the reserve plus twice the declared size plus 4096 plus 2 MiB, minus one byte.
    space->free = c.free != 0 ? c.free
                              : server->config().MinFreeBytes + 2 * static_cast<uint64_t>(declared) +
                                    4096 + 2 * 1024 * 1024 - 1;
    // For the size-limit row the declared length is far larger than the bytes sent, so the 400
    // arrives without the rest of the body ever being sent.
    std::string reply = Request(Port(), "POST", Target("/api/receiver-update/prepare"),
                                kPackageType, c.package, declared);
    EXPECT_EQ(StatusOf(reply), c.status);
    EXPECT_EQ(JsonOf(reply), ErrorBody(c.code, c.message));
    // Whatever the cause, each refusal leaves no workspace, and the loop shows refusals can follow
    // one another.
    EXPECT_FALSE(Workspace());
  }

  // With space restored, a valid package stages with 201, and a GET returns the same summary byte
  // for byte.
  space->free = freeBytes;
  std::string staged = Prepare(Package());
  ASSERT_EQ(StatusOf(staged), 201) << staged;
  OrderedJson summary = JsonOf(staged);
  EXPECT_EQ(summary["phase"], "prepared");
  EXPECT_EQ(summary["version"], "1.3.0");
  EXPECT_EQ(summary["previousVersion"], "1.2.3");
  EXPECT_EQ(summary["bytes"], 8192);
  EXPECT_EQ(BodyOf(Request(Port(), "GET", Target("/api/receiver-update"), "", "")),
            base::CompactJSON(summary) + "\n");

  // A newer package (sequence 5) is still refused with 409 while another update is staged.
  std::string again = Prepare(Package("1.4.0", 5));
  EXPECT_EQ(StatusOf(again), 409);
  EXPECT_EQ(JsonOf(again), ErrorBody("update_pending", "已有待确认的更新，请先继续或取消该更新。"));
}

TEST_F(UpdateEndpointsTest, AnUpdateWaitsForTheSessionToBeIdle) {
  EnableUpdates();
  ASSERT_TRUE(Started());
  // A recorded upload makes the session busy, so prepare is refused before any workspace is made.
  server->State().RecordUpload("batch-1", "book.epub");
  std::string busy = Prepare(Package());
  EXPECT_EQ(StatusOf(busy), 409);
  EXPECT_EQ(JsonOf(busy),
            ErrorBody("receiver_busy", "接收器正在传输、处理批次或更新，请完成当前操作后再试"));
  EXPECT_FALSE(Workspace());
  // The upload is left alone: its file still holds the session open.
  EXPECT_TRUE(server->requestStop());
  EXPECT_EQ(server->SessionSnapshot().State, kStateReady);
}

TEST_F(UpdateEndpointsTest, ConfirmationsMustNameThePreparedUpdate) {
  EnableUpdates();
  ASSERT_TRUE(Started());
  OrderedJson summary = JsonOf(Prepare(Package()));
  // Confirmations must echo both the id and the version from this summary.
  const std::string id = summary["id"];

  // Non-JSON text, an array, 513 spaces and a non-string id all get 400 with no message.
  for (const std::string& body : {std::string("not json"), std::string("[]"), std::string(513, ' '),
                           std::string("{\"id\":7,\"version\":\"1.3.0\"}")}) {
    std::string reply = Request(Port(), "POST", Target("/api/receiver-update/apply"),
                                "application/json", body);
    EXPECT_EQ(StatusOf(reply), 400) << body;
    EXPECT_EQ(JsonOf(reply), ErrorBody("invalid_update_confirmation"));
  }
  // The right id with a different version gets 409, not a malformed-body error.
  std::string changed = Confirm("apply", {{"id", id}, {"version", "1.3.1"}});
  EXPECT_EQ(StatusOf(changed), 409);
  EXPECT_EQ(JsonOf(changed), ErrorBody("update_confirmation_changed"));

  // Nobody listens for accepted updates yet.
  std::string unheard = Confirm("apply", {{"id", id}, {"version", "1.3.0"}});
  // Unlike the next test, UpdateRequested() is never called here, so an apply that matches the
  // staged update is still refused.
  EXPECT_EQ(StatusOf(unheard), 409);
  EXPECT_EQ(JsonOf(unheard),
            ErrorBody("update_not_prepared",
                      "当前没有可开始的更新，请重新连接查看版本或重新选择更新包。"));

  // Every refusal gave the session back.
  EXPECT_FALSE(server->beginOperation());
  server->endOperation();

  // Cancel removes the workspace and reports idle; a second cancel then finds nothing staged and
  // gets 404.
  std::string cancelled = Confirm("cancel", {{"id", id}, {"version", "1.3.0"}});
  EXPECT_EQ(StatusOf(cancelled), 200);
  EXPECT_EQ(BodyOf(cancelled), "{\"phase\":\"idle\"}\n");
  EXPECT_FALSE(Workspace());
  std::string gone = Confirm("cancel", {{"id", id}, {"version", "1.3.0"}});
  EXPECT_EQ(StatusOf(gone), 404);
  EXPECT_EQ(JsonOf(gone),
            ErrorBody("no_prepared_update", "没有待安装的更新，请先选择更新包。"));
}

TEST_F(UpdateEndpointsTest, AnAcceptedApplyClosesTheSessionAndHandsTheUpdateOver) {
  EnableUpdates();
  ASSERT_TRUE(Started());
  // Obtained before apply so the accepted update has a queue to land in.
  UpdateQueue& queue = server->UpdateRequested();
  OrderedJson summary = JsonOf(Prepare(Package()));

  std::string accepted = Confirm("apply", {{"id", summary["id"]}, {"version", "1.3.0"}});
  EXPECT_EQ(StatusOf(accepted), 202);
  EXPECT_EQ(BodyOf(accepted), "{\"phase\":\"restarting\",\"reconnectRequired\":true,\"version\":\"1.3.0\"}\n");
  // The accepted summary is queued by the time the 202 arrives, so a non-blocking take finds it.
  std::optional<selfupdate::Summary> handed = queue.TryTake();
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->ID, summary["id"].get<std::string>());
  EXPECT_EQ(handed->Version, "1.3.0");

  EXPECT_TRUE(server->UpdateQuiescent());
  // Once an apply is accepted, the session is closing and new uploads are refused as busy.
  EXPECT_EQ(server->SessionSnapshot().State, kStateClosing);
  std::string upload = Request(Port(), "POST", Target("/api/upload") + "&name=a.epub",
                               "application/octet-stream", "book");
  EXPECT_EQ(StatusOf(upload), 409);
  EXPECT_EQ(JsonOf(upload)["error"], "receiver_busy");
}

// Error::Wrap keeps the wrapped error recognisable, so the row wrapped under "stage" still maps to
// update_requires_reinstall. Unrecognised text falls through to 409 update_failed, and every reply
// carries a non-empty message.
TEST(UpdateErrorTest, EachUpdateErrorHasItsReply) {
  struct Case {
    Error err;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {Error::Wrap("stage", selfupdate::kUpdateStateNeedsReview), 409, "update_requires_reinstall"},
      {selfupdate::kUntrustedUpdateSignature, 400, "update_signature_invalid"},
      {selfupdate::kInvalidUpdatePackage, 400, "update_package_invalid"},
      {selfupdate::kUpdateNotNewer, 409, "update_not_newer"},
      {selfupdate::kUpdateRequiresUSB, 409, "update_requires_usb"},
      {selfupdate::kUpdateAlreadyPending, 409, "update_pending"},
      {selfupdate::kNoPreparedUpdate, 404, "no_prepared_update"},
      {Error::Text("mkdir updates: no space left on device"), 409, "update_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.text());
    Reply reply = updateErrorReply(c.err, {});
    EXPECT_EQ(reply.Status, c.status);
    OrderedJson body = OrderedJson::parse(reply.Body);
    EXPECT_EQ(body["error"].get<std::string>(), c.code);
    EXPECT_FALSE(body["message"].get<std::string>().empty());
  }
  // The fallback message used for any error without a row of its own.
  EXPECT_EQ(OrderedJson::parse(updateErrorReply(Error::Text("x"), {}).Body)["message"],
            "更新未开始。可以稍后重试；若仍失败，请用 USB "
            "连接电脑，通过独立安装页重新安装接收器。");
}

// The probation run on the control socket: health always answers with the
// nonce; only the right nonce activates, and activation gives the session
// back to browsers.
TEST_F(UpdateEndpointsTest, ProbationIsEndedOnlyByItsNonce) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  // Setting a probation nonce before Started() starts the server in probation.
  config.UpdateProbation = nonce;
  EnableUpdates();
  ASSERT_TRUE(Started());
  const base::Context ctx = base::Context::Background();

  auto health = control::ProbeUpdateHealth(ctx, fs_, realClock, config.SessionFile);
  ASSERT_TRUE(health) << health.error();
  // Health reports the installed version, the nonce and true while probation lasts.
  EXPECT_EQ(*health, (control::UpdateHealth{"1.2.3", nonce, true}));
  // A truthy Error here means the operation was refused, so browsers are locked out during
  // probation.
  EXPECT_TRUE(server->beginOperation());  // refused: busy

  // A well-formed nonce of 32 characters that is not the right one is refused, and probation
  // continues.
  Error wrong = control::ActivateUpdatedReceiver(ctx, fs_, realClock, config.SessionFile, std::string(32, 'f'));
  EXPECT_TRUE(wrong.Is(control::kDeviceControlRefused)) << wrong;
  EXPECT_TRUE(server->UpdateInProbation());

  // The right nonce activates without error, which ends probation and clears the nonce from
  // health.
  EXPECT_FALSE(control::ActivateUpdatedReceiver(ctx, fs_, realClock, config.SessionFile, nonce));
  EXPECT_FALSE(server->UpdateInProbation());
  health = control::ProbeUpdateHealth(ctx, fs_, realClock, config.SessionFile);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Probation, "");
  // begun being false shows that activation gave the session back to browsers.
  Error begun = server->beginOperation();
  EXPECT_FALSE(begun) << begun;
  server->endOperation();

  // A second activation finds no probation.
  EXPECT_TRUE(control::ActivateUpdatedReceiver(ctx, fs_, realClock, config.SessionFile, nonce));
}

}  // namespace
}  // namespace inkrelay::receiver
