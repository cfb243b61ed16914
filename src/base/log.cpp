/*
 * Builds each log line in full and hands it to the sink in one call under a mutex shared by all
 * copies of a logger. StderrSink writes a line with write(2), looping over partial writes and
 * interrupts. FormatLogStamp drops sub-second parts and breaks the time down in UTC or local time.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace inkrelay::base {

// The mutex is held through a shared_ptr, so copies of a logger serialise against each other on
// the same sink.
Logger::Logger(std::string prefix, bool utc, Sink sink, Now now)
    : prefix_(std::move(prefix)),
      utc_(utc),
      sink_(std::move(sink)),
      now_(std::move(now)),
      sinkMu_(std::make_shared<std::mutex>()) {}

void Logger::Print(std::string_view text) const {
  // An injected clock, used by tests, takes precedence over the system clock.
  const auto now = now_ ? now_() : std::chrono::system_clock::now();
  std::string line = prefix_;
  line += FormatLogStamp(now, utc_);
  line += ' ';
  line += text;
  // Empty text still gets a newline, so every call yields exactly one line.
  if (text.empty() || text.back() != '\n') line += '\n';
  // Only the sink call is locked; formatting happens before, outside the lock.
  std::lock_guard lock(*sinkMu_);
  sink_(line);
}

Logger::Sink StderrSink() {
  return [](std::string_view line) {
    while (!line.empty()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      // An interrupted write is retried, and a short one advances past the bytes already written.
      if (n < 0 && errno == EINTR) continue;
      // A log line that cannot be written has nowhere else to go.
      if (n <= 0) return;
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

Logger NewStandardLogger() { return Logger("", false, StderrSink()); }

Logger NewServerLogger() { return Logger("receiver: ", true, StderrSink()); }

std::string FormatLogStamp(std::chrono::system_clock::time_point t, bool utc) {
  // Flooring means 23:59:59.75 prints as 23:59:59 rather than rounding into the next second.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  if (utc) {
    ::gmtime_r(&seconds, &tm);
  } else {
    ::localtime_r(&seconds, &tm);
  }
  // tm counts years from 1900 and months from 0, hence the offsets.
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace inkrelay::base
