#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/clock.h"

namespace inkrelay::platform {
class FileSystem;
}  // namespace inkrelay::platform

namespace inkrelay::control {

// The short commands' side of the control channel: find the running receiver
// through its session file, check its socket, and POST one request to it.
// Every failure is one of these fixed errors (or the socket check's
// kControlDirectoryUnavailable and kControlSocketUnavailable); the commands map
// them to their own messages for the user. Files are examined through fs.
inline constexpr base::Sentinel kDeviceSessionUnavailable{"device session unavailable"};
inline constexpr base::Sentinel kInvalidDeviceSession{"invalid device session"};
inline constexpr base::Sentinel kControlDirectoryPermissionsInvalid{
    "control directory permissions invalid"};
inline constexpr base::Sentinel kControlSocketPermissionsInvalid{
    "control socket permissions invalid"};
inline constexpr base::Sentinel kDeviceControlUnconfirmed{"device control unconfirmed"};
inline constexpr base::Sentinel kDeviceControlRefused{"device control refused or unconfirmed"};
inline constexpr base::Sentinel kDeviceStopRefused{"device stop refused or unconfirmed"};

// The ticket of the receiver that the session file describes. The file must be
// a regular file (not a link) of at most 16 KiB, else kDeviceSessionUnavailable;
// it must decode as a session record whose ticket has 12 to 128 URL-safe
// characters, else kInvalidDeviceSession.
base::Result<std::string> readDeviceSessionTicket(platform::FileSystem& fs,
                                                  const std::string& sessionFile);

// The socket path for ticket, once its directory and socket pass the checks:
// neither is a link, the directory is a directory and the socket a socket, and
// neither grants anything to group or others. Owners are not checked.
base::Result<std::string> pairingControlClientPath(platform::FileSystem& fs,
                                                   std::string_view ticket);

// POSTs an empty request to pathWithQuery (already escaped) on the receiver
// that the session file names, with the ticket as bearer token, within 1.5 s
// inside ctx, and returns the reply body. Redirects are not followed.
// Errors: the session and socket errors above, kDeviceControlUnconfirmed when
// the exchange fails, kDeviceControlRefused unless the reply is 200 with at
// most 4096 bytes of body.
// The connection's deadlines run on the clock.
base::Result<std::string> requestDeviceControl(const base::Context& ctx, platform::FileSystem& fs,
                                               platform::Clock& clock,
                                               const std::string& sessionFile,
                                               const std::string& pathWithQuery);

// Asks the running receiver to stop. Success only when it confirmed with
// {"stopping": true} that it closed admission; any other outcome is
// kDeviceStopRefused, and the receiver then goes on as it was.
base::Error RequestDeviceStop(const base::Context& ctx, platform::FileSystem& fs,
                              platform::Clock& clock, const std::string& sessionFile);

}  // namespace inkrelay::control
