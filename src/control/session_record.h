#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace inkrelay::platform {
class FileSystem;
class Random;
}  // namespace inkrelay::platform

namespace inkrelay::control {

// The device as reported to browsers and written in the session file.
struct DeviceInfo {
  std::string ID;
  std::string Model;
  std::string Name;

  bool operator==(const DeviceInfo&) const = default;
};

// Session states as written in the session and status files.
inline constexpr char kStateReady[] = "ready";
inline constexpr char kStateReceiving[] = "receiving";
inline constexpr char kStateClosing[] = "closing";

// The session record: kept by the receiver under its state lock, written as
// the session file and mirrored in the status file. Short commands read it to
// find the running receiver and its ticket.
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

// Writes the session file atomically with permission 0600. Errors: "write
// session file: %w".
base::Error writeSessionFile(platform::FileSystem& fs, platform::Random& random,
                             const std::string& path, const Session& s);

// The record in a session file's text. The text must be one JSON object; each
// known member, when present and not null, must have its type ("startedAt"
// and "expiresAt" RFC 3339 times, "device" an object of strings); a missing or
// null member stays at its zero value and unknown members are ignored. Errors:
// "session file is not a session record".
base::Result<Session> ParseSessionRecord(std::string_view text);

}  // namespace inkrelay::control
