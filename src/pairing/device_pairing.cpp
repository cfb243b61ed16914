/*
 * Builds and drives the device side of pairing. OpenDevicePairing checks the configuration, opens
 * the stored identity and sequence, and wires up a reporter whose callbacks reach back into the
 * coordinator. Run enrolls with doubling back-off, then hands control to the reporter until the
 * context ends, and closes the sequence on each return. Invitations from the reporter pass through
 * keepInvitation, which stores those meant for the screen and wakes a FreshInvitation waiter
 * through a one-shot Changed signal. FreshInvitation admits one caller at a time and checks expiry
 * and code before returning.
 */
#include "pairing/device_pairing.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "platform/filesystem.h"
#include "platform/random.h"

namespace inkrelay::pairing {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

// Cap for the doubling retry delay: starting from the default 5 s, the waits run 5, 10, 20, 40,
// 60, 60 s.
constexpr auto kMaxRetryDelay = 60s;
// An invitation for the screen must stay good at least this long after it arrived.
constexpr auto kInvitationMargin = 1s;

}  // namespace

// Paths are checked before the file system is touched, so a bad configuration creates no file. A
// missing Enroll falls back to EnrollPairingDevice.
Result<std::unique_ptr<DevicePairing>> OpenDevicePairing(DevicePairingConfig config) {
  if (config.IdentityFile.empty() || config.SequenceFile.empty() ||
      config.IdentityFile == config.SequenceFile) {
    return Fail(Error::Text("invalid pairing state paths"));
  }
  if (!config.Transport || !config.FS || !config.Random || !config.Clock) {
    return Fail(Error::Text(
        "device pairing needs a transport, a file system, a random source and a clock"));
  }
  if (!config.Enroll) config.Enroll = EnrollPairingDevice;

  auto state = openDevicePairingState(*config.FS, *config.Random, config.IdentityFile,
                                      config.SequenceFile);
  if (!state) return Fail(state.error());

  std::unique_ptr<DevicePairing> pairing(new DevicePairing());
  // The reporter callbacks below capture this raw pointer, and the reporter itself is held in the
  // pairing's reporter_.
  DevicePairing* self = pairing.get();
  pairing->sequence_ = std::move(state->Sequence);
  pairing->enrollment_ = PairingEnrollmentConfig{config.Endpoint,
                                                 state->Identity.ID,
                                                 state->Identity.Secret,
                                                 config.Name,
                                                 config.Model,
                                                 config.AllowLoopbackHTTP,
                                                 config.Transport,
                                                 config.Clock};
  PairingReporterConfig reporter{
      .Endpoint = config.Endpoint,
      .DeviceID = state->Identity.ID,
      .Secret = state->Identity.Secret,
      .AllowLoopbackHTTP = config.AllowLoopbackHTTP,
      .Snapshot = config.Snapshot,
      .NextSequence = [self] { return self->sequence_->Next(); },
      .Invitation = {},
      .InvitationDetails = [self](const PairingInvitation& i) { self->keepInvitation(i); },
      .Status = [self](std::string_view word) { self->status(word); },
      .Transport = config.Transport,
      .Clock = config.Clock,
      .Random = config.Random,
  };
  // config is moved only after the reporter configuration has copied the fields it needs from it.
  pairing->config_ = std::move(config);
  auto built = NewPairingReporter(std::move(reporter));
  // If building the reporter fails, the sequence opened above is closed here before the pairing is
  // dropped.
  if (!built) {
    (void)pairing->sequence_->Close();
    return Fail(Error::Text("invalid device pairing configuration"));
  }
  pairing->reporter_ = std::move(*built);
  // From now on every request, the enrollment's included, goes to the
  // endpoint's scheme and host alone.
  pairing->enrollment_.Endpoint = pairing->reporter_->Endpoint();
  return pairing;
}

DevicePairing::~DevicePairing() { (void)Close(); }

Error DevicePairing::Close() { return sequence_ ? sequence_->Close() : Error(); }

const std::string& DevicePairing::Endpoint() const { return reporter_->Endpoint(); }

void DevicePairing::status(std::string_view word) const {
  if (config_.Status) config_.Status(word);
}

void DevicePairing::keepInvitation(const PairingInvitation& invitation) {
  if (invitation.ForDisplay) {
    std::shared_ptr<Changed> fired;
    {
      std::lock_guard lock(invitationMu_);
      latest_ = invitation;
      // A fresh signal is swapped in under invitationMu_ so a later FreshInvitation waits on the
      // new one. The old signal is then fired outside that lock, and waiters keep their own
      // shared_ptr to it.
      fired = std::exchange(changed_, std::make_shared<Changed>());
    }
    {
      std::lock_guard lock(fired->mu);
      fired->fired = true;
    }
    fired->cv.notify_all();
  }
  // The configured Invitation callback sees every invitation, whether it is meant for display or
  // not.
  if (config_.Invitation) config_.Invitation(invitation);
}

bool DevicePairing::RequestInvitation() { return reporter_->RequestInvitation(); }

Error DevicePairing::Run(const Context& ctx) {
  // exchange makes a second Run fail at once, even while the first one is still running.
  if (running_.exchange(true)) return Error::Text("device pairing already started");
  // Closes the sequence on every return from Run, including the return after the reporter's run.
  struct CloseSequence {
    DevicePairing& p;
    ~CloseSequence() { (void)p.Close(); }
  } closeSequence{*this};

  std::chrono::nanoseconds delay = config_.RetryDelay;
  for (;;) {
    if (ctx.Done()) return {};
    if (!config_.Snapshot().Available) {
      status("receiver_unavailable");
      return {};
    }
    status("enrollment_attempt");
    Error err = config_.Enroll(ctx, enrollment_);
    if (!err) {
      status("enrolled");
      return reporter_->Run(ctx);
    }
    if (ctx.Done()) return {};
    status(pairingEnrollmentDiagnostic(err));
    // A 4xx is final because the request itself was refused. The exceptions are 408 and 429, which
    // are retried like 5xx and transport errors.
    if (auto code = EnrollmentHTTPStatus(err);
        code && *code >= 400 && *code <= 499 && *code != 408 && *code != 429) {
      status("enrollment_rejected");
      return Error::Text("device enrollment rejected; configuration or recovery required");
    }
    status("enrollment_retry_wait");
    // A false Sleep ends Run without an error; otherwise the delay doubles up to kMaxRetryDelay.
    if (!config_.Clock->Sleep(ctx, delay)) return {};
    delay = std::min<std::chrono::nanoseconds>(delay * 2, kMaxRetryDelay);
  }
}

Result<PairingInvitation> DevicePairing::FreshInvitation(const Context& ctx) {
  status("display_invitation_begin");
  // With try_to_lock, a concurrent caller fails at once with kPairingDisplayBusy instead of
  // queueing.
  std::unique_lock display(displayMu_, std::try_to_lock);
  if (!display.owns_lock()) {
    status("display_invitation_busy");
    return Fail(kPairingDisplayBusy);
  }
  // The signal is taken before the reporter is asked, so an invitation that arrives just after the
  // request still fires this one.
  std::shared_ptr<Changed> changed;
  {
    std::lock_guard lock(invitationMu_);
    changed = changed_;
  }
  if (!reporter_->RequestInvitation()) {
    status("display_invitation_not_ready");
    return Fail(kPairingNotReady);
  }
  {
    // Cancelling notifies the condition variable so the loop sees ctx.Done(). The callback is
    // removed before the result is decided.
    uint64_t id = ctx.OnCancel([changed] {
      std::lock_guard lock(changed->mu);
      changed->cv.notify_all();
    });
    std::unique_lock lock(changed->mu);
    // The loop guards against spurious wake-ups. With a deadline, the wait wakes at it so Done is
    // checked again.
    while (!changed->fired && !ctx.Done()) {
      if (auto deadline = ctx.Deadline()) {
        changed->cv.wait_until(lock, *deadline);
      } else {
        changed->cv.wait(lock);
      }
    }
    bool fired = changed->fired;
    lock.unlock();
    ctx.RemoveCallback(id);
    if (!fired) {
      status("display_invitation_timeout");
      return Fail(kPairingDisplayTimeout);
    }
  }
  PairingInvitation latest;
  {
    std::lock_guard lock(invitationMu_);
    latest = latest_;
  }
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 config_.Clock->Now().time_since_epoch())
                 .count();
  // ExpiresAt is in epoch milliseconds. For example, with now at 100000 it must exceed 101000, and
  // ShortCode must be exactly 6 characters.
  if (latest.ExpiresAt > now + std::chrono::milliseconds(kInvitationMargin).count() &&
      latest.ShortCode.size() == 6) {
    status("display_invitation_ready");
    return latest;
  }
  status("display_invitation_invalid");
  return Fail(kPairingInvitationUnavailable);
}

}  // namespace inkrelay::pairing
