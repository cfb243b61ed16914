#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "pairing/pairing_reporter.h"
#include "pairing/pairing_transport.h"
#include "pairing_service/pairing_service.h"

namespace inkrelay::pairing::testing {

// The token the stand-in service hands out by default.
inline const std::string kServiceToken(43, 'T');

// A transport that trusts the stand-in's CA for 127.0.0.1, as the product's
// transport trusts its additional roots for the pairing host.
inline TransportFactory ServiceTransport(const tools::FakePairingService& service) {
  PairingTransportEnv env;
  env.PairingHost = "127.0.0.1";
  env.AdditionalRootsPEM = service.CACertPEM();
  auto transports = std::make_shared<PairingTransports>(std::move(env));
  auto clock = std::make_shared<platform::LinuxClock>();
  return [transports, clock](std::string_view endpoint) {
    return transports->newPairingTransport(endpoint, *clock);
  };
}

// Waits (in real time, at most 10 s) until the service has seen n requests.
inline bool WaitForRequests(const tools::FakePairingService& service, size_t n) {
  for (int i = 0; i < 2000; ++i) {
    if (service.Requests().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline tools::Reply JSONReply(int status, const base::OrderedJson& body,
                              std::chrono::milliseconds delay = {}) {
  tools::Reply r;
  r.Status = status;
  r.Body = base::CompactJSON(body);
  r.Delay = delay;
  return r;
}

// An invitation reply expiring at expiresAt (ms since the epoch).
inline base::OrderedJson Invitation(int64_t expiresAt, const std::string& code = "123456") {
  return {{"accepted", true}, {"pairToken", kServiceToken}, {"shortCode", code},
          {"expiresAt", expiresAt}};
}

}  // namespace inkrelay::pairing::testing
