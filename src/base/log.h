#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace inkrelay::base {

// Writes one whole line per call: prefix, "YYYY/MM/DD HH:MM:SS ", the text and
// a newline (unless the text ends with one), in a single write so that lines
// from several threads never mix. Thread-safe: calls of the sink are serialised,
// also across copies of a logger.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // utc picks the stamp's time zone: UTC for the server's logger, local time
  // for the standard logger.
  Logger(std::string prefix, bool utc, Sink sink, Now now = {});

  void Print(std::string_view text) const;
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::string prefix_;
  bool utc_;
  Sink sink_;
  Now now_;
  std::shared_ptr<std::mutex> sinkMu_;
};

// The sink that writes each line to standard error with one write(2).
Logger::Sink StderrSink();
// The standard logger: standard error, local time, no prefix.
Logger NewStandardLogger();
// The server's logger: standard error, "receiver: " and UTC.
Logger NewServerLogger();

// "YYYY/MM/DD HH:MM:SS" of t, in UTC or local time.
std::string FormatLogStamp(std::chrono::system_clock::time_point t, bool utc);

}  // namespace inkrelay::base
