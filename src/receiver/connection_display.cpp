// The receiver's side of the adding code: the control route that answers it,
// the attachment of pairing, and the snapshot that pairing may advertise.

#include <cstring>

#include "base/json.h"
#include "control/pairing_control_socket.h"
#include "net/handler.h"
#include "pairing/device_pairing.h"
#include "receiver/server.h"

namespace inkrelay::receiver {

using base::Context;
using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

// How long the adding-code route waits for pairing's invitation.
constexpr auto kInvitationWait = 4s;

void sendJSON(net::ResponseWriter& w, int status, const base::OrderedJson& body) {
  net::Headers& h = w.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(base::CompactJSON(body) + "\n");  // The caller may be gone; nothing to do then.
}

// An address in the 16-byte form the server keeps (IPv4 mapped into IPv6).
std::optional<std::array<uint8_t, 16>> sixteenBytes(const platform::IPBytes& ip) {
  std::array<uint8_t, 16> out{};
  if (ip.size() == 16) {
    std::memcpy(out.data(), ip.data(), 16);
  } else if (ip.size() == 4) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, ip.data(), 4);
  } else {
    return std::nullopt;
  }
  return out;
}

}  // namespace

Result<std::vector<platform::IPBytes>> activePairingAddresses(platform::InterfaceLister& lister) {
  auto interfaces = lister.List();
  if (!interfaces) return base::Fail(interfaces.error());
  std::vector<platform::IPBytes> addresses;
  for (const platform::NetworkInterface& i : *interfaces) {
    if (!i.Up) continue;
    addresses.insert(addresses.end(), i.Addresses.begin(), i.Addresses.end());
  }
  return addresses;
}

Error Server::AttachPairingDisplay(pairing::DevicePairing& pairing) {
  {
    std::lock_guard lock(stateMu_);
    pairingDisplay_ = [&pairing](const Context& ctx) -> Result<display::ConnectionDisplay> {
      auto invitation = pairing.FreshInvitation(ctx);
      if (!invitation) return base::Fail(invitation.error());
      display::ConnectionDisplay record;
      record.PairURL = pairing.Endpoint() + "/pairing/#pair=" + invitation->Token;
      record.ShortCode = invitation->ShortCode;
      record.ExpiresAt = invitation->ExpiresAt;
      return record;
    };
  }
  return startPairingControl();
}

pairing::PairingSnapshot Server::PairingSnapshot() {
  return pairingSnapshotWithAddresses(env_.PairingAddresses);
}

pairing::PairingSnapshot Server::pairingSnapshotWithAddresses(
    const std::function<Result<std::vector<platform::IPBytes>>()>& addresses) {
  pairing::PairingSnapshot snapshot;
  {
    std::lock_guard lock(stateMu_);
    if (discoveryUnavailable_ || !pairingIP_ || !httpServer_) return {};
    snapshot.LocalURL = session_.LocalURL;
    snapshot.Ticket = session_.Ticket;
    snapshot.IdleDeadline = session_.ExpiresAt;
    snapshot.Active = activeOperations_ > 0;
  }
  auto listed = addresses();
  if (!listed) return {};
  bool present = false;
  for (const platform::IPBytes& ip : *listed) {
    auto wide = sixteenBytes(ip);
    if (wide && *wide == *pairingIP_) present = true;
  }
  if (!present) return {};
  std::lock_guard lock(stateMu_);
  if (discoveryUnavailable_) return {};
  snapshot.Available = true;
  return snapshot;
}

void Server::handleConnectionDisplay(net::ResponseWriter& w, net::Request& r, const void* marker) {
  const base::Logger& log = *config_.Logger;
  log.Print("connection_display: handler_enter");
  std::string authorization = r.Header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!control::deviceControlLocalRequest(r, marker, this) ||
      !authorization.starts_with(kBearer) ||
      !ticketValid(std::string_view(authorization).substr(kBearer.size()))) {
    log.Print("connection_display: local_auth_rejected");
    sendJSON(w, 403, base::OrderedJson{{"error", "device_local_only"}});
    return;
  }
  std::function<Result<display::ConnectionDisplay>(const Context&)> produce;
  bool unavailable = false;
  {
    std::lock_guard lock(stateMu_);
    produce = pairingDisplay_;
    unavailable = discoveryUnavailable_;
  }
  if (!produce || unavailable || !PairingSnapshot().Available) {
    log.Printf("connection_display: not_ready attached={} unavailable={}", produce != nullptr,
               unavailable);
    sendJSON(w, 503, base::OrderedJson{{"error", "pairing_not_ready"}});
    return;
  }
  auto bounded = env_.Clock->WithTimeout(r.Context, kInvitationWait);
  auto record = produce(bounded.ctx);
  bounded.cancel();
  if (!record) {
    log.Print("connection_display: invitation_failed");
    sendJSON(w, 503, base::OrderedJson{{"error", "adding_code_unavailable"}});
    return;
  }
  record->ReceiverVersion = config_.ReceiverVersion;
  {
    std::lock_guard lock(stateMu_);
    const std::string& sessionID = session_.Device.ID;
    record->DeviceShortID = sessionID.size() < 5 ? sessionID : sessionID.substr(sessionID.size() - 4);
    record->DeviceModel = session_.Device.Model;
    record->Published = publishedCount_;
    record->Pending = static_cast<int64_t>(uploaded_.size());
    record->Receiving = activeOperations_ > 0;
  }
  sendJSON(w, 200, display::ConnectionDisplayJSON(*record));
  log.Print("connection_display: response_ready");
}

}  // namespace inkrelay::receiver
