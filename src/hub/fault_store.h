/*
 * Wraps a real Store so tests can act as if the database went away. Each call checks whether its
 * own name is in the failing set. If it is, the call returns one fixed SQL-style error without
 * touching the inner store; otherwise it forwards its arguments unchanged. Fail replaces the whole
 * set, so an empty set restores plain forwarding from the next call on.
 */
#pragma once

// Test support: a Store that forwards to another and fails the calls a test
// names, as a database that went away would.

#include <atomic>
#include <set>
#include <string>

#include "hub/store.h"

namespace inkrelay::hub {

class FaultStore final : public Store {
 public:
  // Holds only a reference, so the inner store must outlive this wrapper.
  explicit FaultStore(Store& inner) : inner_(inner) {}

  // Calls named here ("Enroll", "Heartbeat", ...) fail from now on.
  void Fail(std::set<std::string> calls) { failing_ = std::move(calls); }

  base::Result<EnrollOutcome> Enroll(const DeviceCredential& d, const std::string& name,
                                     const std::string& model, int64_t now) override {
    // Names are matched exactly, so a misspelt name passed to Fail never fails anything.
    if (fails("Enroll")) return base::Fail(fault());
    return inner_.Enroll(d, name, model, now);
  }
  base::Result<ReportResult> Heartbeat(const DeviceCredential& d, uint64_t seq, const Presence& p,
                                       int64_t now, const InvitationMinter& mint) override {
    if (fails("Heartbeat")) return base::Fail(fault());
    return inner_.Heartbeat(d, seq, p, now, mint);
  }
  base::Result<ReportResult> Invite(const DeviceCredential& d, uint64_t seq,
                                    const std::string& session, int64_t now,
                                    const InvitationMinter& mint) override {
    if (fails("Invite")) return base::Fail(fault());
    return inner_.Invite(d, seq, session, now, mint);
  }
  base::Result<ReportOutcome> Stop(const DeviceCredential& d, uint64_t seq, int64_t now) override {
    if (fails("Stop")) return base::Fail(fault());
    return inner_.Stop(d, seq, now);
  }
  base::Result<RedeemResult> RedeemCode(const std::string& code, const std::string& client,
                                        const std::string& keyHash, int64_t now) override {
    if (fails("RedeemCode")) return base::Fail(fault());
    return inner_.RedeemCode(code, client, keyHash, now);
  }
  base::Result<RedeemResult> RedeemToken(const std::string& tokenHash, const std::string& keyHash,
                                         int64_t now) override {
    if (fails("RedeemToken")) return base::Fail(fault());
    return inner_.RedeemToken(tokenHash, keyHash, now);
  }
  base::Result<std::optional<Located>> Locate(const std::string& keyHash, int64_t now) override {
    if (fails("Locate")) return base::Fail(fault());
    return inner_.Locate(keyHash, now);
  }
  base::Result<bool> Forget(const std::string& keyHash) override {
    if (fails("Forget")) return base::Fail(fault());
    return inner_.Forget(keyHash);
  }
  // Sweep returns a bare Error rather than a Result, so the fault itself is returned instead of
  // being wrapped in base::Fail.
  base::Error Sweep(int64_t now) override {
    if (fails("Sweep")) return fault();
    return inner_.Sweep(now);
  }

 private:
  bool fails(const std::string& call) const { return failing_.contains(call); }
  // Every named call gets this same text, so tests can assert on a single message.
  static base::Error fault() { return base::Error::Text("sql: database unavailable"); }

  Store& inner_;
  std::set<std::string> failing_;
};

}  // namespace inkrelay::hub
