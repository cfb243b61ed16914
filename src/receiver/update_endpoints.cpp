// The update endpoints on the LAN and the session's side of an update:
// admission, the hand-over to the run loop, and the probation run's health
// and activation on the control socket.

#include "receiver/update_endpoints.h"

#include "control/pairing_control_socket.h"
#include "control/update_health.h"
#include "net/handler.h"
#include "platform/clock.h"
#include "receiver/server.h"
#include "selfupdate/transaction.h"

namespace inkrelay::receiver {

using base::Error;
using base::Json;
using base::Result;
using std::chrono::steady_clock;

namespace {

// One row of kUpdateErrors: the sentinel an error is matched against with Is, plus the HTTP
// status, error code and message of the reply it produces.
struct UpdateErrorRow {
  const base::Sentinel* sentinel;
  int status;
  std::string_view code;
  std::string_view message;
};

// First match wins: a state the manager does not recognise outranks the
// package's own faults.
constexpr UpdateErrorRow kUpdateErrors[] = {
    {&selfupdate::kUpdateStateNeedsReview, 409, "update_requires_reinstall",
     "接收器更新文件不完整，无法安全继续。请正常结束无线传输，用 USB "
     "连接电脑，通过独立安装页重新安装接收器。"},
    {&selfupdate::kUntrustedUpdateSignature, 400, "update_signature_invalid",
     "更新包来源校验未通过，没有安装。"},
    {&selfupdate::kInvalidUpdatePackage, 400, "update_package_invalid",
     "更新包不完整、已损坏或格式不正确，没有安装。"},
    {&selfupdate::kUpdateNotNewer, 409, "update_not_newer",
     "这个更新包不是更新版本；没有重复安装或降级。"},
    {&selfupdate::kUpdateRequiresUSB, 409, "update_requires_usb",
     "这次更新需要通过 USB 安装；仍可继续传书。"},
    {&selfupdate::kUpdateAlreadyPending, 409, "update_pending",
     "已有待确认的更新，请先继续或取消该更新。"},
    {&selfupdate::kNoPreparedUpdate, 404, "no_prepared_update",
     "没有待安装的更新，请先选择更新包。"},
};
// Message of the 409 "update_failed" reply, used when an error matches no row of kUpdateErrors.
constexpr std::string_view kUpdateFailedMessage =
    "更新未开始。可以稍后重试；若仍失败，请用 USB 连接电脑，通过独立安装页重新安装接收器。";

// An error body with a code and no message.
Reply codeReply(int status, std::string_view code, const CorsHeaders& cors) {
  return jsonReply(status, Json{{"error", std::string(code)}}, cors);
}

// Errors raised by the endpoints' own checks and sent with sendAPIError, not mapped through
// kUpdateErrors: 404 when updates are disabled, 507 when free space falls short, 409 when an apply
// is refused.
Error updateUnavailable() {
  return Error::Api(404, "update_unavailable", "当前接收器不支持无线更新；传书可继续使用。");
}
Error updateSpace() {
  return Error::Api(507, "update_space", "更新所需空间不足；没有替换接收器。");
}
Error updateNotPrepared() {
  return Error::Api(409, "update_not_prepared",
                    "当前没有可开始的更新，请重新连接查看版本或重新选择更新包。");
}

// The staging side reads through the manager's reader interface.
class stagingSource final : public selfupdate::Reader {
 public:
  explicit stagingSource(UploadReader& in) : in_(in) {}
  // Forwards each read unchanged, so the size-limit and deadline errors of the wrapped readers
  // reach Stage as read failures.
  Result<size_t> Read(std::span<uint8_t> out) override { return in_.Read(out); }

 private:
  UploadReader& in_;
};

// The summary identity the page showed; confirmUpdate requires both fields to equal the current
// summary's.
struct Confirmation {
  std::string ID;
  std::string Version;
};

// {"id","version"} of at most kUpdateConfirmLimit bytes; other members are
// ignored, a missing one counts as empty.
std::optional<Confirmation> readConfirmation(net::Request& r) {
  // One byte more than the limit is allocated so an oversized body can be detected. A 600-byte
  // body fills all 513 bytes, so filled exceeds 512 and the confirmation is rejected. A body of
  // exactly 512 bytes ends with a zero-length read.
  std::string body(kUpdateConfirmLimit + 1, '\0');
  size_t filled = 0;
  while (filled < body.size()) {
    Result<size_t> n =
        r.ReadBody({reinterpret_cast<uint8_t*>(body.data()) + filled, body.size() - filled});
    // A read error, including a passed deadline, rejects the whole confirmation.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    filled += *n;
  }
  if (filled > kUpdateConfirmLimit) return std::nullopt;
  body.resize(filled);
  auto json = base::ParseStrictJSON(body);
  if (!json || !json->is_object()) return std::nullopt;
  Confirmation c;
  // A member that is present but not a string, such as "id":5, rejects the body. An absent member
  // leaves its field empty, and that empty string must still equal the summary's value.
  for (auto [key, field] : {std::pair{"id", &c.ID}, std::pair{"version", &c.Version}}) {
    auto it = json->find(key);
    if (it == json->end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return c;
}

enum class UpdateAction { Prepare, Apply, Cancel };

// Only exact paths match; anything else, including a trailing slash, becomes a 404 in
// handleReceiverUpdate.
std::optional<UpdateAction> postAction(std::string_view path) {
  if (path == "/api/receiver-update/prepare") return UpdateAction::Prepare;
  if (path == "/api/receiver-update/apply") return UpdateAction::Apply;
  if (path == "/api/receiver-update/cancel") return UpdateAction::Cancel;
  return std::nullopt;
}

void prepareUpdate(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors,
                   const UpdateEndpointServer& s, steady_clock::time_point hardDeadline) {
  // The manager states how much room staging a package of the declared Content-Length needs; a
  // refusal goes out through the error table.
  Result<int64_t> required = s.Updater->RequiredSpace(r.ContentLength);
  if (!required) {
    updateError(w, required.error(), cors);
    return;
  }
  Result<platform::FsStat> st = s.FS->Statfs(s.UploadDirectory);
  const uint64_t free = st ? st->AvailableBytes() : 0;
  // The MinFreeBytes reserve stays untouched. With 100 MB available, a 20 MB reserve and 90 MB
  // required, 80 < 90 gives 507. The free < MinFreeBytes test runs first so the subtraction cannot
  // wrap, and a failed Statfs counts as no space.
  if (!st || free < s.MinFreeBytes || free - s.MinFreeBytes < static_cast<uint64_t>(*required)) {
    sendAPIError(w, updateSpace(), cors);
    return;
  }
  // Caps the body at kMaxUpdateUploadBytes, whatever Content-Length claimed.
  limitedBody body(r, selfupdate::kMaxUpdateUploadBytes,
                   Error::Text("update package larger than the upload limit"));
  // Each read may wait at most kUpdateIdleTimeout but never past hardDeadline. The callback moves
  // the connection's read deadline to the remaining time it is given, measured on the server's
  // clock.
  slidingDeadlineReader sliding(
      body, kUpdateIdleTimeout, hardDeadline,
      [&r, &s](std::chrono::nanoseconds left) {
        return r.SetReadDeadline(net::DeadlineAfter(*s.Clock, left));
      },
      *s.Clock);
  stagingSource source(sliding);
  Result<selfupdate::Summary> staged = s.Updater->Stage(source);
  if (!staged) {
    // What is left of the body is not read; the connection cannot carry
    // another request.
    w.Header().Set("Connection", "close");
    updateError(w, staged.error(), cors);
    return;
  }
  // 201 with the staged summary, whose id and version the page sends back to apply or cancel.
  sendJSON(w, 201, selfupdate::SummaryJSON(*staged), cors);
}

void confirmUpdate(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors,
                   const UpdateEndpointServer& s, UpdateAction action) {
  // Replaces the package deadline set by handleReceiverUpdate with the much shorter confirmation
  // deadline.
  if (Error err = r.SetReadDeadline(net::DeadlineAfter(*s.Clock, kUpdateConfirmDeadline))) {
    updateError(w, err, cors);
    return;
  }
  std::optional<Confirmation> confirmation = readConfirmation(r);
  if (!confirmation) {
    writeReply(w, codeReply(400, "invalid_update_confirmation", cors));
    return;
  }
  Result<selfupdate::Summary> summary = s.Updater->Status();
  if (!summary) {
    updateError(w, summary.error(), cors);
    return;
  }
  // If the current summary's id or version differs from what the page sent, nothing is applied or
  // forgotten.
  if (confirmation->ID != summary->ID || confirmation->Version != summary->Version) {
    writeReply(w, codeReply(409, "update_confirmation_changed", cors));
    return;
  }
  if (action == UpdateAction::Cancel) {
    // Cancel never reaches AcceptApply, so UpdateEnd gives the session back once the request ends.
    if (Error err = s.Updater->Forget(summary->ID)) {
      updateError(w, err, cors);
      return;
    }
    sendJSON(w, 200, Json{{"phase", "idle"}}, cors);
    return;
  }
  // Refused when the summary is not in the prepared phase or the run loop has not yet asked for
  // the update queue.
  if (!s.AcceptApply(*summary)) {
    sendAPIError(w, updateNotPrepared(), cors);
    return;
  }
  // The reply is written before the update is queued, so it is sent ahead of the hand-over to the
  // run loop.
  sendJSON(w, 202,
           Json{{"phase", "restarting"}, {"reconnectRequired", true}, {"version", summary->Version}},
           cors);
  s.QueueUpdate(*summary);
}

}  // namespace

// The slot is filled under the lock, but the signal is raised after the lock is released. A second
// Put before TryTake returns false and leaves the first summary in place.
bool UpdateQueue::Put(const selfupdate::Summary& summary) {
  {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_ = summary;
  }
  ready_.Raise();
  return true;
}

std::optional<selfupdate::Summary> UpdateQueue::TryTake() {
  std::lock_guard lock(mu_);
  // Empties the slot and returns what it held, or nullopt when nothing waits.
  return std::exchange(slot_, std::nullopt);
}

Reply updateErrorReply(const Error& err, const CorsHeaders& cors) {
  // Rows are tried in table order, so an error matching several sentinels gets the earliest row.
  for (const UpdateErrorRow& row : kUpdateErrors) {
    if (err.Is(*row.sentinel)) {
      return apiErrorReply(
          Error::Api(row.status, std::string(row.code), std::string(row.message)), cors);
    }
  }
  return apiErrorReply(Error::Api(409, "update_failed", std::string(kUpdateFailedMessage)), cors);
}

void updateError(net::ResponseWriter& w, const Error& err, const CorsHeaders& cors) {
  writeReply(w, updateErrorReply(err, cors));
}

void handleReceiverUpdate(net::ResponseWriter& w, net::Request& r, const CorsHeaders& cors,
                          const UpdateEndpointServer& s) {
  // Runs before the enabled check, so a caller without a valid query value learns nothing about
  // whether updates are supported.
  if (!s.TicketValid(r.Query.Get("ticket"))) {
    writeReply(w, codeReply(401, "invalid_ticket", cors));
    return;
  }
  if (!s.Enabled()) {
    sendAPIError(w, updateUnavailable(), cors);
    return;
  }
  // The read-only status needs no content type, deadline or BeginUpdate. A missing prepared update
  // reads as idle rather than as an error.
  if (r.Method == "GET" && r.Path == "/api/receiver-update") {
    Result<selfupdate::Summary> summary = s.Updater->Status();
    if (summary) {
      sendJSON(w, 200, selfupdate::SummaryJSON(*summary), cors);
    } else if (summary.error().Is(selfupdate::kNoPreparedUpdate)) {
      sendJSON(w, 200, Json{{"phase", "idle"}}, cors);
    } else {
      updateError(w, summary.error(), cors);
    }
    return;
  }
  std::optional<UpdateAction> action = postAction(r.Path);
  if (r.Method != "POST" || !action) {
    writeReply(w, codeReply(404, "not_found", cors));
    return;
  }
  // Prepare takes the package media type; apply and cancel take JSON. The header must match
  // exactly, parameters included.
  const std::string_view required =
      *action == UpdateAction::Prepare ? kUpdateContentType : std::string_view("application/json");
  if (r.Header.Get("Content-Type") != required) {
    writeReply(w, codeReply(415, "update_content_type", cors));
    return;
  }

  // The whole package on the clock; the connection's read deadline follows it.
  const auto hardDeadline = s.Clock->Steady() + kUpdatePrepareDeadline;
  // Set before BeginUpdate so the deadline also bounds the reads of apply and cancel until
  // confirmUpdate shortens it.
  if (Error err = r.SetReadDeadline(hardDeadline)) {
    updateError(w, err, cors);
    return;
  }
  // Declared before UpdateEnd, so it is destroyed after it: the session is given back first, then
  // the read deadline is cleared.
  struct DeadlineClear {
    net::Request& r;
    ~DeadlineClear() { (void)r.SetReadDeadline(net::kNoDeadline); }  // The request is over.
  } clearDeadline{r};

  // Fails when the session cannot take an update operation, in which case there is nothing to end.
  if (Error err = s.BeginUpdate()) {
    sendAPIError(w, err, cors);
    return;
  }
  // An accepted apply leaves the session closing and the update busy; every
  // other outcome gives the session back.
  struct UpdateEnd {
    const UpdateEndpointServer& s;
    ~UpdateEnd() {
      // After an accepted apply, Closing is true and EndUpdate is skipped, which keeps the update
      // busy for the run loop.
      if (!s.Closing()) s.EndUpdate();
    }
  } end{s};

  if (*action == UpdateAction::Prepare) {
    prepareUpdate(w, r, cors, s, hardDeadline);
  } else {
    confirmUpdate(w, r, cors, s, *action);
  }
}

// The server's side.

UpdateQueue& Server::UpdateRequested() {
  // Created on first call and kept; acceptApply treats its existence as the run loop listening.
  std::lock_guard lock(updateMu_);
  if (!updateRequested_) updateRequested_ = std::make_unique<UpdateQueue>();
  return *updateRequested_;
}

bool Server::acceptApply(const selfupdate::Summary& summary) {
  {
    std::lock_guard lock(updateMu_);
    // Checked under updateMu_, which is released before the session state changes.
    if (summary.Phase != selfupdate::kPhasePrepared || !updateRequested_) return false;
  }
  state_.AcceptUpdate();
  return true;
}

void Server::addUpdateRoutes(FeatureRoutes& routes) {
  selfupdate::Manager* updater = config_.Updater.get();
  if (updater) {
    // Set only when a manager is configured. The policy must hold at least one key and the
    // expected bootstrap.
    routes.UpdatePolicyReady = [updater] {
      const selfupdate::Policy& p = updater->TrustPolicy();
      return !p.Keys.empty() && p.Bootstrap == selfupdate::kUpdateBootstrap;
    };
  }
  // The lambdas capture this, and the raw pointers come from config_ and env_, so the route relies
  // on the server outliving it.
  UpdateEndpointServer view;
  view.Updater = updater;
  view.Enabled = [this] { return updatesEnabled(); };
  view.TicketValid = [this](std::string_view ticket) { return ticketValid(ticket); };
  view.BeginUpdate = [this] { return state_.BeginUpdate(); };
  view.EndUpdate = [this] { state_.EndUpdate(); };
  view.Closing = [this] { return state_.Closing(); };
  view.AcceptApply = [this](const selfupdate::Summary& s) { return acceptApply(s); };
  // The result of Put is dropped, so a summary already in the slot stays there.
  view.QueueUpdate = [this](const selfupdate::Summary& s) { (void)UpdateRequested().Put(s); };
  view.FS = env_.FS.get();
  view.Clock = env_.Clock.get();
  view.UploadDirectory = config_.UploadDirectory;
  view.MinFreeBytes = config_.MinFreeBytes;
  routes.ReceiverUpdate = [view = std::move(view)](net::ResponseWriter& w, net::Request& r,
                                                      const CorsHeaders& cors) {
    handleReceiverUpdate(w, r, cors, view);
  };
}

void Server::handleUpdateControl(net::ResponseWriter& w, net::Request& r,
                                 control::ConnectionMarker marker) {
  auto reply = [&w](int status, const base::OrderedJson& body) {
    writeReply(w, jsonReply(status, body, {}));
  };
  // Requests that fail the device-local authorization check against the session's current
  // credential get 403.
  if (!control::deviceControlAuthorized(r, marker, this, state_.Ticket())) {
    reply(403, base::OrderedJson{{"error", "device_local_only"}});
    return;
  }
  // Any path other than update-activate passes activate false to ControlUpdate, which fills
  // probation for the health reply.
  const bool activate = r.Path == "/api/device/update-activate";
  std::string probation;
  switch (state_.ControlUpdate(activate, r.Query.Get("id"), probation)) {
    case SessionState::UpdateControl::Closing:
      reply(409, base::OrderedJson{{"error", "receiver_closing"}});
      return;
    case SessionState::UpdateControl::Mismatch:
      reply(409, base::OrderedJson{{"error", "update_probation_mismatch"}});
      return;
    case SessionState::UpdateControl::Done:
      break;
  }
  // Logged only on a successful activation; the health body is sent on both paths.
  if (activate) config_.Logger->Print("update stage=activate outcome=ok");
  reply(200, control::UpdateHealthJSON({config_.ReceiverVersion, probation, updatesEnabled()}));
}

}  // namespace inkrelay::receiver
