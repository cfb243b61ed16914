/*
 * Wraps two device-control requests, a health probe and an activation, plus the JSON form of the
 * reply they share. Both send their request through requestDeviceControl with the session file and
 * decode the reply body with DecodeUpdateHealth. Activation also treats a decoded record that
 * still carries a probation nonce as unconfirmed.
 */
#include "control/update_health.h"

#include "control/control_client.h"
#include "net/url.h"

namespace inkrelay::control {

using base::Error;
using base::Fail;
using base::OrderedJson;
using base::Result;

OrderedJson UpdateHealthJSON(const UpdateHealth& h) {
  OrderedJson j = OrderedJson::object();
  // Member names match the ones DecodeUpdateHealth looks up, so this output decodes back to an
  // equal record.
  j["version"] = h.Version;
  j["probation"] = h.Probation;
  j["updatesReady"] = h.UpdatesReady;
  return j;
}

Result<UpdateHealth> DecodeUpdateHealth(std::string_view body) {
  auto json = base::ParseStrictJSON(body);
  // A body that fails strict parsing, or parses to an array or a scalar, gets the same sentinel as
  // a missing member.
  if (!json || !json->is_object()) return Fail(kInvalidUpdateHealth);
  auto version = json->find("version");
  auto probation = json->find("probation");
  auto ready = json->find("updatesReady");
  // Extra members are ignored. A wrong type, such as updatesReady sent as the string "true", fails
  // the same way a missing member does.
  if (version == json->end() || !version->is_string() || probation == json->end() ||
      !probation->is_string() || ready == json->end() || !ready->is_boolean()) {
    return Fail(kInvalidUpdateHealth);
  }
  return UpdateHealth{version->get<std::string>(), probation->get<std::string>(),
                      ready->get<bool>()};
}

Result<UpdateHealth> ProbeUpdateHealth(const base::Context& ctx, platform::FileSystem& fs,
                                       platform::Clock& clock,
                                       const std::string& sessionFile) {
  auto body = requestDeviceControl(ctx, fs, clock, sessionFile, "/api/device/update-health");
  if (!body) return Fail(body.error());
  return DecodeUpdateHealth(*body);
}

Error ActivateUpdatedReceiver(const base::Context& ctx, platform::FileSystem& fs,
                              platform::Clock& clock,
                              const std::string& sessionFile, const std::string& nonce) {
  // Query-escaping keeps characters such as & or = in the nonce from splitting off another
  // parameter.
  auto body = requestDeviceControl(ctx, fs, clock, sessionFile,
                                   "/api/device/update-activate?id=" + net::QueryEscape(nonce));
  if (!body) return body.error();
  auto health = DecodeUpdateHealth(*body);
  // A transport failure keeps its own error. A reply that does not decode and a reply that still
  // names a nonce both become kUpdateActivationUnconfirmed, so the caller cannot tell these two
  // apart.
  if (!health || !health->Probation.empty()) return kUpdateActivationUnconfirmed;
  return {};
}

}  // namespace inkrelay::control
