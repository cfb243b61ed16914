/*
 * Sends a local control request to a running receiver: the session file yields a ticket, the
 * ticket locates a private Unix socket, and an HTTP POST over that socket carries the ticket as a
 * bearer token. Each step fails with its own named error, and RequestDeviceStop accepts only a
 * reply whose "stopping" field is true.
 */
#include "control/control_client.h"

#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "base/json.h"
#include "base/text.h"
#include "control/pairing_control_socket.h"
#include "control/session_record.h"
#include "net/client.h"
#include "platform/files.h"
#include "platform/filesystem.h"

namespace inkrelay::control {

using base::Context;
using base::Error;
using base::Fail;
using base::OrderedJson;
using base::Result;

namespace {

constexpr int64_t kSessionFileLimit = 16384;
constexpr int64_t kReplyLimit = 4096;
// Local calls answer at once; a receiver that does not is as good as gone.
constexpr auto kCallBudget = std::chrono::milliseconds(1500);

// Tickets are 12 to 128 letters, digits, underscores or hyphens, checked before one is used to
// find the socket and sent in a header.
const std::regex kTicketPattern("^[A-Za-z0-9_-]{12,128}$");

}  // namespace

Result<std::string> readDeviceSessionTicket(platform::FileSystem& fs,
                                            const std::string& sessionFile) {
  auto info = fs.Lstat(sessionFile);
  // The file must be a regular file within the size limit.
  if (!info || !info->IsRegular() || info->size > kSessionFileLimit) {
    return Fail(kDeviceSessionUnavailable);
  }
  // Read without following links as well: the file may have been swapped
  // since the check.
  auto text = platform::readFileBounded(fs, sessionFile, kSessionFileLimit, false);
  if (!text) return Fail(kInvalidDeviceSession);
  auto record = ParseSessionRecord(*text);
  if (!record || !std::regex_match(record->Ticket, kTicketPattern)) {
    return Fail(kInvalidDeviceSession);
  }
  return record->Ticket;
}

Result<std::string> pairingControlClientPath(platform::FileSystem& fs, std::string_view ticket) {
  PairingControlPaths paths = pairingControlPath(ticket);
  auto dir = fs.Lstat(paths.Dir);
  if (!dir || !dir->IsDir()) return Fail(kControlDirectoryUnavailable);
  // Any group or other permission bit on the directory or socket fails, so only the owner may have
  // access.
  if ((dir->mode & 077) != 0) return Fail(kControlDirectoryPermissionsInvalid);
  auto socket = fs.Lstat(paths.Socket);
  // A symbolic link at the socket path counts as unavailable rather than as a permission problem.
  if (!socket || socket->IsSymlink()) return Fail(kControlSocketUnavailable);
  if (!S_ISSOCK(socket->mode) || (socket->mode & 077) != 0) {
    return Fail(kControlSocketPermissionsInvalid);
  }
  return paths.Socket;
}

Result<std::string> requestDeviceControl(const Context& ctx, platform::FileSystem& fs,
                                         platform::Clock& clock,
                                         const std::string& sessionFile,
                                         const std::string& pathWithQuery) {
  auto ticket = readDeviceSessionTicket(fs, sessionFile);
  if (!ticket) return Fail(ticket.error());
  auto socket = pairingControlClientPath(fs, *ticket);
  if (!socket) return Fail(socket.error());

  net::ClientOptions options;
  options.Dial = net::UnixDialer(*socket, clock);
  options.MaxBodyBytes = kReplyLimit;
  net::ClientRequest request;
  request.Method = "POST";
  request.URL = std::string("http://") + kControlHost + pathWithQuery;
  request.Header.Set("Authorization", "Bearer " + *ticket);

  auto call = Context::WithTimeout(ctx, kCallBudget);
  auto reply = net::Client(options).Do(call.ctx, request);
  // The timeout is cancelled as soon as the call returns.
  call.cancel();
  if (!reply) {
    // An oversized reply counts as a refusal; any other failure of the call is reported as
    // unconfirmed.
    return Fail(reply.error().Is(net::kBodyTooLarge) ? kDeviceControlRefused
                                                     : kDeviceControlUnconfirmed);
  }
  if (reply->Status != 200) return Fail(kDeviceControlRefused);
  return std::move(reply->Body);
}

Error RequestDeviceStop(const Context& ctx, platform::FileSystem& fs, platform::Clock& clock,
                        const std::string& sessionFile) {
  auto body = requestDeviceControl(ctx, fs, clock, sessionFile, "/api/device/stop");
  if (!body) return kDeviceStopRefused;
  auto reply = base::ParseStrictJSON(*body);
  if (!reply || !reply->is_object()) return kDeviceStopRefused;
  auto stopping = reply->find("stopping");
  // A missing, non-boolean or false "stopping" field each count as refused.
  if (stopping == reply->end() || !stopping->is_boolean() || !stopping->get<bool>()) {
    return kDeviceStopRefused;
  }
  return {};
}

}  // namespace inkrelay::control
