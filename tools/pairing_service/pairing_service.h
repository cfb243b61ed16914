#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pairing_service/https_server.h"
#include "pairing_service/test_pki.h"

namespace inkrelay::tools {

// A stand-in for the remote pairing service on 127.0.0.1: HTTPS with a
// certificate from a CA made at start, and the device routes
//   POST /api/pairing/device/enroll      {"enrolled":true,"deviceId":<the request's>}
//   POST /api/pairing/device/heartbeat   {"accepted":true}
//   POST /api/pairing/device/invitation  {"accepted":true,"pairToken":<43>,"shortCode":"123456",
//                                         "expiresAt":<now + 10 min, ms>}
//   POST /api/pairing/device/stop        {"stopped":true}
// as default answers; anything else is 404 {"error":"not_found"}. A test
// scripts the next answers of a route (status, body, delay, dropped
// connection) and reads every request back with its headers and body.
class FakePairingService {
 public:
  struct Options {
    // Names and addresses the server's certificate carries.
    std::vector<std::string> DNSNames{"localhost"};
    std::vector<std::string> IPAddresses{"127.0.0.1"};
    uint16_t Port = 0;  // 0 picks a free one
  };

  FakePairingService();
  explicit FakePairingService(Options options);

  uint16_t Port() const { return server_->Port(); }
  // "https://127.0.0.1:<port>"
  std::string URL() const;
  // The CA to trust, PEM.
  const std::string& CACertPEM() const { return ca_.CertPEM(); }

  // Queues reply as the next answer of route ("enroll", "heartbeat",
  // "invitation" or "stop"); queued answers are used in order, then the
  // default again.
  void Script(const std::string& route, Reply reply);
  std::vector<RecordedRequest> Requests() const;
  // The requests to one route, in order.
  std::vector<RecordedRequest> Requests(const std::string& route) const;

 private:
  Reply answer(const RecordedRequest& req);

  TestCA ca_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Reply>> script_;  // Guarded by mu_.
  std::unique_ptr<LoopbackHTTPSServer> server_;
};

}  // namespace inkrelay::tools
