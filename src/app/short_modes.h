#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/clock.h"
#include "platform/filesystem.h"

namespace inkrelay::app {

// The connection display's own small log, kept beside the session file.
// Both functions do nothing when logging is off for this run.
struct ConnectionDisplayLog {
  std::function<void(const std::string&)> log;
  std::function<void()> close;
};

// Opens "connection-display.log" in the session file's directory for appending
// (0600). Logging is off when that path is not a regular file, already holds
// 128 KiB or more, or cannot be opened. Lines read
// "connection_display: YYYY/MM/DD HH:MM:SS <text>" in the clock's local time.
// fs and clock must outlive the returned functions.
ConnectionDisplayLog connectionDisplayLogger(platform::FileSystem& fs, platform::Clock& clock,
                                             const std::string& sessionFile);

// Writes each detected address on its own line. An empty list is the error
// "no usable LAN IPv4 address"; detector and write errors are returned.
base::Error printLANIPv4(std::ostream& out,
                         const std::function<base::Result<std::vector<std::string>>()>& detect);

}  // namespace inkrelay::app
