#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/clock.h"
#include "platform/filesystem.h"

namespace inkrelay::control {

// The update calls of the control channel, by which the updating process
// checks and activates a freshly started copy of the receiver.

inline constexpr base::Sentinel kInvalidUpdateHealth{"invalid update health"};
inline constexpr base::Sentinel kUpdateActivationUnconfirmed{"update activation unconfirmed"};

// What a receiver says about itself on "/api/device/update-health" and after
// an activation.
struct UpdateHealth {
  std::string Version;
  // The probation nonce it runs with; empty once activated or when it never
  // was on probation.
  std::string Probation;
  // Whether this process could accept a later update itself.
  bool UpdatesReady = false;

  bool operator==(const UpdateHealth&) const = default;
};

// {"version","probation","updatesReady"} in that order.
base::OrderedJson UpdateHealthJSON(const UpdateHealth& h);
// A reply body that is a JSON object holding the three members with their
// types; anything else is kInvalidUpdateHealth.
base::Result<UpdateHealth> DecodeUpdateHealth(std::string_view body);

// Asks the receiver that the session file names for its health. Errors: those
// of requestDeviceControl, or kInvalidUpdateHealth.
base::Result<UpdateHealth> ProbeUpdateHealth(const base::Context& ctx, platform::FileSystem& fs,
                                             platform::Clock& clock,
                                             const std::string& sessionFile);
// Takes the receiver out of probation nonce. Success only when its reply is a
// health record without probation; otherwise the call's error or
// kUpdateActivationUnconfirmed.
base::Error ActivateUpdatedReceiver(const base::Context& ctx, platform::FileSystem& fs,
                                    platform::Clock& clock, const std::string& sessionFile,
                                    const std::string& nonce);

}  // namespace inkrelay::control
