// The real executable paired with the loopback pairing service: enrollment,
// heartbeats, the connection-display command drawing its QR code through the
// drawing-program stand-in, the stop report, the secret kept to its file, and
// the DNS fallback's status words in its log. The receiver runs in a private
// mount namespace whose /mnt is a tmpfs with the stand-in bound where the
// device keeps its drawing program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "build_config.h"
#include "dns_responder/dns_responder.h"
#include "pairing_service/pairing_service.h"
#include "testsupport/launcher.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
namespace ts = inkrelay::testsupport;
using inkrelay::tools::DNSRule;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Gray {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
  uint8_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

bool readPNG(const std::string& path, Gray& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_GRAY;
  out.width = int(image.width);
  out.height = int(image.height);
  out.pixels.assign(PNG_IMAGE_SIZE(image), 255);
  bool ok = png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

// The argv that runs script with sh -eu in a mount namespace of its own, $1
// being arg; the script shifts it off and execs the command line that the
// caller appends.
std::vector<std::string> inPrivateMounts(const std::string& script, const std::string& arg) {
  return {"unshare", "--mount", "--propagation", "private", "--", "sh",
          "-eu",     "-c",      script,          "sh",      arg};
}

class PairingEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("unshare --mount --propagation private -- true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs root and unshare --mount to give /mnt a private tmpfs";
    }
    std::filesystem::create_directories(dir_ + "/fbink");
    std::filesystem::create_symlink(FAKE_FBINK, dir_ + "/fbink/fbink");
    // The launcher's dialog for a code that needs no wrapping: 7 rows of text,
    // 13 blank, 5 more, 45 pixels each, on a 1264 x 1680 screen.
    std::ofstream(dir_ + "/fbink/fbink.conf") << "view=1264x1680\ndialog=7,13,5,45\n";
    std::ofstream(dir_ + "/ca.pem") << service_.CACertPEM();
    // The receiver trusts the stand-in's CA as it would a system root.
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // The receiver in a mount namespace of its own, whose /mnt is a tmpfs with
  // the drawing stand-in bound where the device keeps its drawing program.
  void startReceiver(const std::string& endpoint, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = inPrivateMounts(
        "mount -t tmpfs -o mode=0755 inkrelay-e2e /mnt\n"
        "bin=/mnt/onboard/.adds/inkrelay/third-party/fbink/bin\n"
        "mkdir -p \"$bin\"\n"
        "mount --bind \"$1\" \"$bin\"\n"
        "shift\n"
        "exec \"$@\"",
        dir_ + "/fbink");
    std::vector<std::string> args = ts::SandboxFlags(dir_);
    args.insert(args.end(), {"-device-model", "Kobo Libra 2", "-pairing-endpoint", endpoint});
    args.insert(args.end(), extra.begin(), extra.end());
    for (const std::string& word : ts::CommandLine(INKRELAYD, args)) argv.push_back(word);
    std::filesystem::remove(sessionFile());
    receiver_ = std::make_unique<ts::Launched>(argv, dir_ + "/receiver.log");
  }

  int stopReceiver() {
    receiver_->Signal(SIGTERM);
    return receiver_->Wait(30s);
  }

  // Runs the connection-display command with -display-on-device.
  ts::Outcome connectionDisplay() {
    return ts::RunToEnd(INKRELAYD, {"-connection-display", "-display-on-device", "-session-file",
                                    sessionFile(), "-pairing-image-file", image()});
  }

  std::string sessionFile() { return dir_ + "/run/session.json"; }
  std::string identityFile() { return dir_ + "/device-identity.json"; }
  std::string image() { return dir_ + "/run/add-code-1.png"; }
  std::string receiverLog() { return slurp(dir_ + "/receiver.log"); }

  inkrelay::tools::FakePairingService service_;
  ts::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::unique_ptr<ts::Launched> receiver_;
};

TEST_F(PairingEndToEndTest, EnrollsReportsShowsTheCodeAndStops) {
  startReceiver(service_.URL());
  // The first heartbeat goes out at once; the ten-second cadence is the
  // reporter's test, on a fake clock.
  ASSERT_TRUE(ts::WaitUntil([&] { return !service_.Requests("heartbeat").empty(); }, 30s))
      << receiverLog();
  ASSERT_EQ(service_.Requests("enroll").size(), 1u);

  ts::Outcome shown = connectionDisplay();
  const std::string& text = shown.out;
  EXPECT_EQ(shown.status, 0) << text << shown.err << receiverLog();
  EXPECT_THAT(text, HasSubstr("输入添加码：123456。"));
  // The image is there until the receiver has drawn it a second later.
  Gray qr;
  if (readPNG(image(), qr)) {
    EXPECT_EQ(std::make_pair(qr.width, qr.height), std::make_pair(403, 403));
  }

  const std::string screenPath = dir_ + "/fbink/fbink.screen.png";
  ASSERT_TRUE(ts::WaitUntil([&] { return std::filesystem::exists(screenPath); }, 10s))
      << receiverLog();
  ASSERT_TRUE(ts::WaitUntil([&] { return !std::filesystem::exists(image()); }, 10s))
      << "the receiver deletes the image after drawing it";
  Gray screen;
  ASSERT_TRUE(readPNG(screenPath, screen));
  ASSERT_EQ(screen.width, 1264);
  ASSERT_EQ(screen.height, 1680);
  // The blank band spans rows 7 to 20 of 25, the dialog centred on the
  // screen; the QR code, 403 pixels, is centred 45 pixels below the middle.
  const int bandTop = 1680 / 2 - 25 * 45 / 2 + 7 * 45;
  const int bandBottom = bandTop + 13 * 45;
  const int qrTop = 1680 / 2 + 45 - 403 / 2;
  const int qrLeft = (1264 - 403) / 2;
  int dark = 0;
  int firstDarkRow = screen.height, lastDarkRow = -1;
  for (int y = bandTop; y < bandBottom; ++y) {
    for (int x = qrLeft; x < qrLeft + 403; ++x) {
      if (screen.at(x, y) < 128) {
        ++dark;
        firstDarkRow = std::min(firstDarkRow, y);
        lastDarkRow = std::max(lastDarkRow, y);
      }
    }
  }
  EXPECT_GT(dark, 403 * 403 / 5) << "the QR code's modules are on the screen";
  EXPECT_GE(firstDarkRow, qrTop);
  EXPECT_LT(lastDarkRow, qrTop + 403);
  // Nothing dark between the band's edges and the code: it sits in the band.
  for (int x = qrLeft; x < qrLeft + 403; ++x) {
    EXPECT_EQ(screen.at(x, bandTop + 2), 255);
    EXPECT_EQ(screen.at(x, bandBottom - 2), 255);
  }

  EXPECT_EQ(stopReceiver(), 0);
  auto requests = service_.Requests();
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests.back().Target, "/api/pairing/device/stop");
  // Every report carries the next number of the sequence.
  int64_t previous = 0;
  for (const auto& r : requests) {
    if (r.Target.ends_with("/enroll")) continue;
    auto body = inkrelay::base::ParseStrictJSON(r.Body);
    ASSERT_TRUE(body.has_value());
    int64_t sequence = (*body)["sequence"];
    if (previous != 0) {
      EXPECT_EQ(sequence, previous + 1) << r.Target;
    }
    previous = sequence;
  }
  const std::string log = receiverLog();
  EXPECT_THAT(log, HasSubstr("pairing: enrolled"));
  EXPECT_THAT(log, HasSubstr("pairing: online"));
  EXPECT_THAT(log, HasSubstr("pairing: display_invitation_ready"));
  EXPECT_THAT(log, HasSubstr("pairing: offline"));

  // The secret reaches the service only as the bearer token, and no file but
  // the identity file holds it.
  auto identity = inkrelay::base::ParseStrictJSON(slurp(identityFile()));
  ASSERT_TRUE(identity.has_value());
  const std::string secret = (*identity)["secret"];
  ASSERT_EQ(secret.size(), 43u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + secret);
    EXPECT_EQ(r.Body.find(secret), std::string::npos);
  }
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(shown.err.find(secret), std::string::npos);
  int scanned = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_)) {
    if (!entry.is_regular_file() || entry.path() == identityFile()) continue;
    ++scanned;
    EXPECT_EQ(slurp(entry.path()).find(secret), std::string::npos) << entry.path();
  }
  EXPECT_GT(scanned, 3);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/run/connection-display.log"));
}

TEST_F(PairingEndToEndTest, CommandFailuresPrintTheirTexts) {
  const std::string unavailable =
      "暂时无法获取配对码，请确认 Wi-Fi 已连接后重试。\n已添加此 Kobo 的浏览器可直接打开 ";
  // No running receiver.
  std::filesystem::create_directories(dir_ + "/run");
  ts::Outcome none = connectionDisplay();
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(none.out.starts_with(unavailable)) << none.out;
  EXPECT_TRUE(none.out.ends_with(" 尝试传书。\n")) << none.out;
  EXPECT_THAT(slurp(dir_ + "/run/connection-display.log"), HasSubstr("session_stat_failed"));

  // A receiver without pairing, and one whose pairing service is unreachable.
  struct Case {
    std::string endpoint;
    const char* step;
  } cases[] = {{"", "local_http_503"}, {"https://127.0.0.1:9", "local_http_503"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    startReceiver(c.endpoint, {"-keep-receiving"});
    ASSERT_TRUE(ts::WaitUntil([&] { return std::filesystem::exists(sessionFile()); }, 20s));
    ts::Outcome failed = connectionDisplay();
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.out.starts_with(unavailable)) << failed.out;
    EXPECT_THAT(slurp(dir_ + "/run/connection-display.log"), HasSubstr(c.step));
    EXPECT_EQ(stopReceiver(), 0);
  }
  EXPECT_THAT(receiverLog(), HasSubstr("pairing: enrollment_network_io_failed"));
}

// The executable's DNS fallback, with the pairing host and the public resolver
// the build carries. The test moves into a network namespace of its own, so
// nothing leaves it: there the stand-ins listen where the device would find the
// real ones. The system resolver answers "no such host" on 127.0.0.1:53 (the
// receiver's mount namespace binds a resolver configuration naming it over
// /etc/resolv.conf), the public resolver answers on its own address, which the
// namespace's loopback carries, and the pairing service listens on port 443.
class PairingFallbackEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("unshare --mount --propagation private -- true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "needs root and unshare --mount to bind /etc/resolv.conf privately";
    }
    hostNetwork_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(hostNetwork_, 0);
    // This thread, and the receiver it starts, from here on.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare --net: " << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(raiseLoopback());

    const std::string host = inkrelay::buildconfig::kPublicHost;
    systemDNS_ = std::make_unique<inkrelay::tools::LoopbackDNSResponder>(53);
    systemDNS_->Set(host, {DNSRule::kNXDomain, {}});
    publicDNS_ = std::make_unique<inkrelay::tools::LoopbackDNSResponder>(
        53, inkrelay::buildconfig::kPublicResolver);
    publicDNS_->Set(host, {DNSRule::kAnswer, {"127.0.0.1"}});
    service_ = std::make_unique<inkrelay::tools::FakePairingService>(
        inkrelay::tools::FakePairingService::Options{
            .DNSNames = {host}, .IPAddresses = {}, .Port = 443});

    std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(dir_ + "/ca.pem") << service_->CACertPEM();
    // The receiver trusts the stand-in's CA as it would a system root.
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  }

  void TearDown() override {
    receiver_.reset();
    service_.reset();
    publicDNS_.reset();
    systemDNS_.reset();
    unsetenv("SSL_CERT_FILE");
    if (hostNetwork_ >= 0) {
      EXPECT_EQ(::setns(hostNetwork_, CLONE_NEWNET), 0) << std::strerror(errno);
      ::close(hostNetwork_);
    }
  }

  // Brings the namespace's loopback up and gives it the public resolver's
  // address as well.
  void raiseLoopback() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &lo), 0) << std::strerror(errno);
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &lo), 0) << std::strerror(errno);
    const std::string resolver = inkrelay::buildconfig::kPublicResolver;
    if (!resolver.starts_with("127.")) {
      ifreq alias{};
      std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
      auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
      in->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, resolver.c_str(), &in->sin_addr), 1) << resolver;
      ASSERT_EQ(::ioctl(fd, SIOCSIFADDR, &alias), 0) << std::strerror(errno);
    }
    ::close(fd);
  }

  void startReceiver() {
    std::vector<std::string> argv = inPrivateMounts(
        "mount -t tmpfs -o mode=0755 inkrelay-e2e /mnt\n"
        "mount --bind \"$1\" /etc/resolv.conf\n"
        "shift\n"
        "exec \"$@\"",
        dir_ + "/resolv.conf");
    std::vector<std::string> args = ts::SandboxFlags(dir_);
    args.insert(args.end(), {"-device-model", "Kobo Libra 2", "-pairing-endpoint",
                             std::string("https://") + inkrelay::buildconfig::kPublicHost});
    for (const std::string& word : ts::CommandLine(INKRELAYD, args)) argv.push_back(word);
    receiver_ = std::make_unique<ts::Launched>(argv, dir_ + "/receiver.log");
  }

  std::string receiverLog() { return slurp(dir_ + "/receiver.log"); }

  int hostNetwork_ = -1;
  ts::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::unique_ptr<inkrelay::tools::LoopbackDNSResponder> systemDNS_;
  std::unique_ptr<inkrelay::tools::LoopbackDNSResponder> publicDNS_;
  std::unique_ptr<inkrelay::tools::FakePairingService> service_;
  std::unique_ptr<ts::Launched> receiver_;
};

TEST_F(PairingFallbackEndToEndTest, LogsTheFallbackStatusWords) {
  startReceiver();
  ASSERT_TRUE(ts::WaitUntil([&] { return !service_->Requests("heartbeat").empty(); }, 30s))
      << receiverLog();
  receiver_->Signal(SIGTERM);
  EXPECT_EQ(receiver_->Wait(30s), 0);

  const std::string host = inkrelay::buildconfig::kPublicHost;
  EXPECT_THAT(systemDNS_->Queries(), Contains(host + " A"));
  EXPECT_THAT(publicDNS_->Queries(), Contains(host + " A"));
  // The enrollment's connection: the system resolver fails, the public one helps.
  const std::string log = receiverLog();
  const size_t failed = log.find(" pairing: system_dns_not_found\n");
  ASSERT_NE(failed, std::string::npos) << log;
  const size_t attempt = log.find(" pairing: dns_fallback_attempt\n", failed);
  ASSERT_NE(attempt, std::string::npos) << log;
  const size_t connected = log.find(" pairing: dns_fallback_tcp_connected\n", attempt);
  ASSERT_NE(connected, std::string::npos) << log;
  EXPECT_NE(log.find(" pairing: enrolled\n", connected), std::string::npos) << log;
}

}  // namespace
