#include "base/log.h"
#include "testsupport/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace inkrelay::base {
namespace {

using std::chrono::system_clock;

// 2025-12-31 23:59:59.75 UTC: one second before a new year in UTC, already
// the next morning eight hours east.
const system_clock::time_point kInstant =
    system_clock::from_time_t(1767225599) + std::chrono::milliseconds(750);

// Runs the test in the time zone eight hours east of UTC (a POSIX rule, so no
// zone files are needed) and puts the old zone back afterwards.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
    ::setenv("TZ", "XST-8", 1);
    ::tzset();
  }
  void TearDown() override {
    if (savedTZ_) {
      ::setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> savedTZ_;
};

TEST_F(LogTest, StampIsUTCOrLocal) {
  EXPECT_EQ(FormatLogStamp(kInstant, true), "2025/12/31 23:59:59");
  EXPECT_EQ(FormatLogStamp(kInstant, false), "2026/01/01 07:59:59");
}

TEST_F(LogTest, PrintWritesOneWholeLine) {
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  auto now = [] { return kInstant; };
  Logger server("receiver: ", true, sink, now);
  Logger standard("", false, sink, now);

  server.Printf("batch stage=publish files={} outcome=ok", 3);
  standard.Print("detect LAN IPv4: no usable LAN IPv4 address");
  standard.Print("already ends a line\n");
  standard.Print("");

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "receiver: 2025/12/31 23:59:59 batch stage=publish files=3 outcome=ok\n",
                       "2026/01/01 07:59:59 detect LAN IPv4: no usable LAN IPv4 address\n",
                       "2026/01/01 07:59:59 already ends a line\n",
                       "2026/01/01 07:59:59 \n",
                   }));
}

// Standard error is pointed at a file while several threads log long lines
// through the real sink; every line must come out whole.
TEST_F(LogTest, LinesFromSeveralThreadsNeverMix) {
  testsupport::TempDir tmp;
  const std::filesystem::path dir = tmp.path();
  const std::filesystem::path file = dir / "stderr";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  const int savedStderr = ::dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ASSERT_GE(::dup2(fd, STDERR_FILENO), 0);

  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const Logger logger = NewServerLogger();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      const std::string body(5000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger.Printf("thread={} {}", t, body);
    });
  }
  for (auto& thread : threads) thread.join();

  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(fd);

  std::ifstream in(file);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.rfind("receiver: ", 0), 0u) << line.substr(0, 40);
    const auto thread = line.find("thread=");
    ASSERT_NE(thread, std::string::npos);
    const char mark = static_cast<char>('a' + (line[thread + 7] - '0'));
    EXPECT_EQ(line.substr(thread + 9), std::string(5000, mark));
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A sink that is not itself thread-safe still sees one call at a time.
TEST(LoggerTest, SinkCallsAreSerialised) {
  std::vector<std::string> lines;
  const Logger logger("", true, [&](std::string_view line) { lines.emplace_back(line); });
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is the point.
  const Logger copy = logger;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) (t % 2 ? copy : logger).Print("x");
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(lines.size(), 2000u);
}

}  // namespace
}  // namespace inkrelay::base
