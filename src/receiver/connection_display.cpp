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

// An address in the 16-byte form the server keeps (IPv4 mapped into IPv6).
std::optional<std::array<uint8_t, 16>> sixteenBytes(const platform::IPBytes& ip) {
  // Zero-filled, so in the IPv4 case bytes 0 to 9 stay zero.
  std::array<uint8_t, 16> out{};
  if (ip.size() == 16) {
    std::memcpy(out.data(), ip.data(), 16);
  } else if (ip.size() == 4) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, ip.data(), 4);
  } else {
    // Any other length yields no address, so it can never match the pairing address.
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Collects the addresses of interfaces that are up, skipping down ones. A listing failure is
// passed back to the caller.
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

// The producer captures the DevicePairing by reference, so that object must stay alive while the
// server may still call it.
Error Server::AttachPairingDisplay(pairing::DevicePairing& pairing) {
  {
    std::lock_guard lock(controlMu_);
    // Stored under controlMu_, because handleConnectionDisplay copies it under the same lock.
    pairingDisplay_ = [&pairing](const Context& ctx) -> Result<display::ConnectionDisplay> {
      auto invitation = pairing.FreshInvitation(ctx);
      if (!invitation) return base::Fail(invitation.error());
      display::ConnectionDisplay record;
      // The invitation token is placed after the fragment marker of the pairing URL.
      record.PairURL = pairing.Endpoint() + "/pairing/#pair=" + invitation->Token;
      record.ShortCode = invitation->ShortCode;
      record.ExpiresAt = invitation->ExpiresAt;
      return record;
    };
  }
  // Called after the lock's scope ends, because startPairingControl takes controlMu_ itself.
  return startPairingControl();
}

pairing::PairingSnapshot Server::PairingSnapshot() {
  // Uses the real interface lister; tests call pairingSnapshotWithAddresses with their own lists
  // instead.
  return pairingSnapshotWithAddresses([this] { return activePairingAddresses(*env_.Interfaces); });
}

pairing::PairingSnapshot Server::pairingSnapshotWithAddresses(
    const std::function<Result<std::vector<platform::IPBytes>>()>& addresses) {
  // One copy of the session, so that address, ticket and deadline belong together.
  Session session = state_.Snapshot();
  // Not discoverable or no advertised address: a default snapshot, which is not Available.
  if (!state_.Discoverable() || !pairingIP_) return {};
  auto listed = addresses();
  // A failed interface listing also gives an unavailable snapshot.
  if (!listed) return {};
  bool present = false;
  for (const platform::IPBytes& ip : *listed) {
    // Each listed address is widened first, so both the 4-byte and the IPv4-mapped form match the
    // 16-byte pairing address.
    auto wide = sixteenBytes(ip);
    if (wide && *wide == *pairingIP_) present = true;
  }
  // Looked at once more: discovery may have ended while the interfaces were listed.
  if (!present || !state_.Discoverable()) return {};
  // All fields come from the single session copy taken before the checks.
  pairing::PairingSnapshot snapshot;
  snapshot.Available = true;
  snapshot.Active = session.Active;
  snapshot.LocalURL = session.LocalURL;
  snapshot.Ticket = session.Ticket;
  snapshot.IdleDeadline = session.ExpiresAt;
  return snapshot;
}

void Server::handleConnectionDisplay(net::ResponseWriter& w, net::Request& r,
                                     control::ConnectionMarker marker) {
  const base::Logger& log = *config_.Logger;
  log.Print("connection_display: handler_enter");
  std::string authorization = r.Header.Get("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // Refused unless three conditions hold: the request came through the control socket with its
  // marker, it carries a Bearer header, and the ticket after that header is valid. Any failure
  // gets the same 403 device_local_only.
  if (!control::deviceControlLocalRequest(r, marker, this) ||
      !authorization.starts_with(kBearer) ||
      !state_.TicketValid(std::string_view(authorization).substr(kBearer.size()))) {
    log.Print("connection_display: local_auth_rejected");
    control::sendDeviceLocalOnly(w);
    return;
  }
  // The producer is copied under the lock and called outside it, so a slow invitation does not
  // hold controlMu_.
  std::function<Result<display::ConnectionDisplay>(const Context&)> produce;
  {
    std::lock_guard lock(controlMu_);
    produce = pairingDisplay_;
  }
  const bool unavailable = !state_.Discoverable();
  // Not ready in three cases: no pairing is attached, discovery is over, or the advertised address
  // is not on an up interface. Short-circuiting skips the interface listing in the first two
  // cases.
  if (!produce || unavailable || !PairingSnapshot().Available) {
    log.Printf("connection_display: not_ready attached={} unavailable={}", produce != nullptr,
               unavailable);
    control::sendControlJSON(w, 503, base::OrderedJson{{"error", "pairing_not_ready"}});
    return;
  }
  // The invitation may take at most kInvitationWait beyond the request's own context. cancel runs
  // right after the call returns.
  auto bounded = env_.Clock->WithTimeout(r.Context, kInvitationWait);
  auto record = produce(bounded.ctx);
  bounded.cancel();
  if (!record) {
    log.Print("connection_display: invitation_failed");
    control::sendControlJSON(w, 503, base::OrderedJson{{"error", "adding_code_unavailable"}});
    return;
  }
  // Device and session details are added after the invitation, from a fresh session snapshot.
  record->ReceiverVersion = config_.ReceiverVersion;
  Session session = state_.Snapshot();
  const std::string& id = session.Device.ID;
  // The last four characters of an ID of five or more: abcdef12 gives ef12. A shorter ID, such as
  // abcd, is used whole.
  record->DeviceShortID = id.size() < 5 ? id : id.substr(id.size() - 4);
  record->DeviceModel = session.Device.Model;
  record->Published = session.Published;
  record->Pending = session.Pending;
  record->Receiving = session.Active;
  control::sendControlJSON(w, 200, display::ConnectionDisplayJSON(*record));
  log.Print("connection_display: response_ready");
}

}  // namespace inkrelay::receiver
