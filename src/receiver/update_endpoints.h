#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/signal.h"
#include "receiver/http_front.h"
#include "receiver/upload_storage.h"
#include "platform/clock.h"
#include "platform/filesystem.h"
#include "selfupdate/journal.h"

namespace inkrelay::net {
struct Request;
class ResponseWriter;
}  // namespace inkrelay::net

namespace inkrelay::selfupdate {
class Manager;
}  // namespace inkrelay::selfupdate

namespace inkrelay::receiver {

// The receiver's side of self-update on the LAN: the update page reads the
// workspace, uploads a package (which the manager verifies and stages),
// cancels it, or starts it. Starting installs nothing here: the session closes
// for new work and the prepared update goes to the run loop, which stops
// serving and lets the updater install it.

inline constexpr std::string_view kUpdateContentType = "application/vnd.quillpost.receiver-update";
// A whole package must arrive within this time of the request's start...
inline constexpr std::chrono::seconds kUpdatePrepareDeadline{180};
// ...and may pause for at most this long.
inline constexpr std::chrono::seconds kUpdateIdleTimeout{30};
// The confirmation of an apply or cancel is a few bytes.
inline constexpr std::chrono::seconds kUpdateConfirmDeadline{10};
inline constexpr size_t kUpdateConfirmLimit = 512;

// The accepted update, handed from the apply request to the run loop: one
// slot, filled without blocking. Thread-safe.
class UpdateQueue {
 public:
  // Puts summary in the slot unless one waits already (then false).
  bool Put(const selfupdate::Summary& summary);
  std::optional<selfupdate::Summary> TryTake();
  // Raised on every Put.
  base::Signal& Ready() { return ready_; }

 private:
  std::mutex mu_;
  std::optional<selfupdate::Summary> slot_;  // Guarded by mu_.
  base::Signal ready_;
};

// What the update endpoints use of the server. Copied into the route at
// start; whatever it refers to must outlive the server.
struct UpdateEndpointServer {
  // The manager; only used when Enabled.
  selfupdate::Manager* Updater = nullptr;
  // Updates are configured and the policy lets packages in.
  std::function<bool()> Enabled;
  std::function<bool(std::string_view ticket)> TicketValid;
  // beginUpdate and endUpdate of the session.
  std::function<base::Error()> BeginUpdate;
  std::function<void()> EndUpdate;
  std::function<bool()> Closing;
  // Under the state lock: when summary is prepared and the run loop listens,
  // closes the session for an installation and gives up the request's
  // operation (the update stays busy); false otherwise, changing nothing.
  std::function<bool(const selfupdate::Summary& summary)> AcceptApply;
  // Hands an accepted update to the run loop.
  std::function<void(const selfupdate::Summary& summary)> QueueUpdate;
  // Where free space is measured, and the clock of the request's deadlines.
  platform::FileSystem* FS = nullptr;
  platform::Clock* Clock = nullptr;
  std::string UploadDirectory;
  uint64_t MinFreeBytes = 0;
};

// Maps an update error to its reply: the manager's and verifier's sentinels
// by identity (through wrapping) to their statuses, codes and Chinese
// messages; anything else is 409 "update_failed".
Reply updateErrorReply(const base::Error& err, const CorsHeaders& cors);
void updateError(net::ResponseWriter& w, const base::Error& err, const CorsHeaders& cors);

// Every LAN request under "/api/receiver-update": GET the workspace's summary
// (or {"phase":"idle"}), POST "/prepare" with a package, POST "/apply" and
// "/cancel" with {"id","version"} of the summary the page showed.
void handleReceiverUpdate(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors,
                          const UpdateEndpointServer& server);

}  // namespace inkrelay::receiver
