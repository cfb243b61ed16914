/*
 * Runs the connection display log against the real Linux filesystem and clock in a temporary
 * directory, and runs the address printer with detectors that are lambdas. The log tests reread
 * the file after close, so they see every appended line.
 */
#include "app/short_modes.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace inkrelay::app {
namespace {

class ConnectionDisplayLogTest : public ::testing::Test {
 protected:
  std::string slurp() {
    std::ifstream in(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  testsupport::TempDir tmp_;
  // The path depends on member order: tmp_ is declared first, so it exists before dir_ is
  // initialised.
  const std::string dir_ = tmp_.path();
  const std::string log_ = dir_ + "/connection-display.log";
  platform::LinuxFileSystem fs_;
  platform::LinuxClock clock_;
};

TEST_F(ConnectionDisplayLogTest, AppendsStampedLinesToANewPrivateFile) {
  auto log = connectionDisplayLogger(fs_, clock_, dir_ + "/session.json");
  log.log("prepare outcome=ok");
  log.log("second");
  log.close();
  std::string content = slurp();
  // regex_match must cover the whole content, so exactly these two stamped lines are allowed, in
  // this order.
  std::regex line(R"(connection_display: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d prepare outcome=ok\n)"
                  R"(connection_display: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d second\n)");
  EXPECT_TRUE(std::regex_match(content, line)) << content;
  EXPECT_EQ(std::filesystem::status(log_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ConnectionDisplayLogTest, SizeLimitIsCheckedOnceAtOpen) {
  // 131071 is one byte under the limit, so the file opens and both lines are appended. 131072
  // equals the limit, so logging is off and the size stays the same.
  for (size_t size : {size_t{131071}, size_t{131072}}) {
    SCOPED_TRACE(size);
    std::ofstream(log_, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    auto log = connectionDisplayLogger(fs_, clock_, dir_ + "/session.json");
    log.log("a");
    log.log("b");  // still appended: the limit is not rechecked per line
    log.close();
    size_t after = std::filesystem::file_size(log_);
    if (size == 131072) {
      EXPECT_EQ(after, size);
    } else {
      // The file ends up above the limit because the check ran once, when it was still 131071
      // bytes.
      EXPECT_GT(after, 131072u);
    }
  }
}

TEST_F(ConnectionDisplayLogTest, NonRegularPathTurnsLoggingOff) {
  // A dangling link: lstat reports a link, not a regular file, so logging turns off before any
  // open could create the target.
  std::filesystem::create_symlink(dir_ + "/elsewhere", log_);
  auto log = connectionDisplayLogger(fs_, clock_, dir_ + "/session.json");
  log.log("x");
  log.close();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
}

TEST(PrintLANIPv4Test, ListsOrFails) {
  using Addresses = base::Result<std::vector<std::string>>;
  std::ostringstream out;
  // An empty Error tests false, so this means success.
  EXPECT_FALSE(printLANIPv4(out, [] { return Addresses(std::vector<std::string>{"192.0.2.1", "198.51.100.2"}); }));
  EXPECT_EQ(out.str(), "192.0.2.1\n198.51.100.2\n");

  std::ostringstream none;
  EXPECT_EQ(printLANIPv4(none, [] { return Addresses(std::vector<std::string>{}); }).text(),
            "no usable LAN IPv4 address");
  // A detector's error text is returned unchanged.
  EXPECT_EQ(printLANIPv4(none, []() -> Addresses { return base::Fail(base::Error::Text("boom")); }).text(),
            "boom");
  // Both failures return before the loop, so nothing is written.
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace inkrelay::app
