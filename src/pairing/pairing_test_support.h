#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "pairing/pairing_reporter.h"
#include "pairing/pairing_transport.h"
#include "pairing_service/https_server.h"
#include "pairing_service/test_pki.h"

namespace inkrelay::pairing {

// A pairing service on loopback HTTPS with a test CA: every request is
// recorded, and each path answers with the reply set for it (by default the
// successful one). Transport() trusts the CA for 127.0.0.1.
class FakePairingService {
 public:
  static constexpr char kToken[] = "tok_0123456789abcdefghijklmnopqrstuvwxyzABC";  // 43

  FakePairingService()
      : server_(ca_.Issue({.IPAddresses = {"127.0.0.1"}}),
                [this](const tools::RecordedRequest& r) { return answer(r); }) {
  }

  std::string Endpoint() const { return "https://127.0.0.1:" + std::to_string(server_.Port()); }
  const std::string& CACert() const { return ca_.CertPEM(); }

  TransportFactory Transport() {
    PairingTransportEnv env;
    env.PairingHost = "127.0.0.1";
    env.AdditionalRootsPEM = ca_.CertPEM();
    auto transports = std::make_shared<PairingTransports>(std::move(env));
    return [transports](std::string_view endpoint) {
      return transports->newPairingTransport(endpoint);
    };
  }

  // The reply of path ("/api/pairing/device/heartbeat", ...), from now on.
  void Set(const std::string& path, tools::Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  // A reply computed per request.
  void SetHandler(std::function<tools::Reply(const tools::RecordedRequest&)> handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  std::vector<tools::RecordedRequest> Requests() const { return server_.Requests(); }
  std::vector<tools::RecordedRequest> RequestsTo(const std::string& path) const {
    std::vector<tools::RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.Target == path) out.push_back(r);
    }
    return out;
  }
  // Waits (in real time, at most 10 s) until n requests arrived; false otherwise.
  bool WaitForRequests(size_t n) const {
    for (int i = 0; i < 2000; ++i) {
      if (server_.Requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  static tools::Reply JSON(int status, const base::OrderedJson& body) {
    return tools::Reply{status, base::CompactJSON(body)};
  }
  // An invitation expiring in ms milliseconds after the epoch.
  static base::OrderedJson Invitation(int64_t expiresAt, const std::string& code = "123456") {
    return {{"accepted", true}, {"pairToken", kToken}, {"shortCode", code}, {"expiresAt", expiresAt}};
  }

 private:
  tools::Reply answer(const tools::RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (handler_) return handler_(r);
    if (auto it = replies_.find(r.Target); it != replies_.end()) return it->second;
    if (r.Target == "/api/pairing/device/enroll") {
      auto body = base::ParseStrictJSON(r.Body);
      std::string id = body && body->contains("deviceId") ? (*body)["deviceId"].get<std::string>() : "";
      return JSON(200, {{"enrolled", true}, {"deviceId", id}});
    }
    if (r.Target == "/api/pairing/device/stop") return JSON(200, {{"stopped", true}});
    return JSON(200, {{"accepted", true}});
  }

  tools::TestCA ca_;
  mutable std::mutex mu_;
  std::map<std::string, tools::Reply> replies_;
  std::function<tools::Reply(const tools::RecordedRequest&)> handler_;
  tools::LoopbackHTTPSServer server_;
};

}  // namespace inkrelay::pairing
