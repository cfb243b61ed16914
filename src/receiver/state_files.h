#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "receiver/config.h"

namespace inkrelay::platform {
class FileSystem;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::receiver {

// Session states as written in both files.
inline constexpr char kStateReady[] = "ready";
inline constexpr char kStateReceiving[] = "receiving";
inline constexpr char kStateClosing[] = "closing";

// The session record: kept by the Server under its state lock, written as the
// session file and mirrored in the status file. Short commands read it to find
// the running receiver and its ticket.
struct Session {
  bool KeepReceiving = false;
  std::string State;
  int64_t Published = 0;
  int64_t Pending = 0;
  bool Active = false;
  int Version = 0;
  DeviceInfo Device;
  std::string LocalURL;
  std::string LoopbackURL;
  std::string PublicURL;
  std::string Ticket;
  std::chrono::system_clock::time_point StartedAt;
  std::chrono::system_clock::time_point ExpiresAt;
};

// The session file's bytes: indented JSON in field order, then a newline.
// "keepReceiving", "state", "publishedCount" and "pendingCount" are left out
// when false, empty or zero.
std::string sessionFileText(const Session& s);
// The sixteen KEY=value lines of the status file, each ending in a newline.
std::string statusFileText(const Session& s, const std::string& stagingDirectory,
                           const std::string& libraryDirectory,
                           const std::string& pairingImageFile);

// Both write atomically with permission 0600. Errors: "write session file: %w",
// "write status file: %w".
base::Error writeSessionFile(platform::FileSystem& fs, platform::Random& random,
                             const std::string& path, const Session& s);
base::Error writeStatusFile(platform::FileSystem& fs, platform::Random& random,
                            const std::string& path, const Session& s,
                            const std::string& stagingDirectory,
                            const std::string& libraryDirectory,
                            const std::string& pairingImageFile);

// The ticket recorded in a session file's text; an error when the text is not
// a JSON object whose "ticket" is a string.
base::Result<std::string> sessionFileTicket(std::string_view text);

}  // namespace inkrelay::receiver
