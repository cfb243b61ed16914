#include "pairing_service/pairing_service.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace inkrelay::tools {

namespace {

constexpr std::string_view kPrefix = "/api/pairing/device/";

// The route of a request target, or "" for anything else.
std::string routeOf(const RecordedRequest& req) {
  std::string_view target = req.Target;
  // Any method other than POST maps to "", for example GET /api/pairing/device/enroll, and so gets
  // the 404.
  if (req.Method != "POST" || !target.starts_with(kPrefix)) return "";
  std::string route(target.substr(kPrefix.size()));
  // Only exact names match. "enroll/x" or "enroll?x=1" also gives "".
  for (const char* known : {"enroll", "heartbeat", "invitation", "stop"}) {
    if (route == known) return route;
  }
  return "";
}

Reply defaultAnswer(const std::string& route, const RecordedRequest& req) {
  nlohmann::ordered_json out;
  if (route == "enroll") {
    // A body that does not parse, or whose deviceId is missing or is not a string, still gets
    // enrolled:true with deviceId "".
    auto body = nlohmann::json::parse(req.Body, nullptr, false);
    out["enrolled"] = true;
    out["deviceId"] = body.is_object() && body.contains("deviceId") && body["deviceId"].is_string()
                          ? body["deviceId"].get<std::string>()
                          : "";
  } else if (route == "heartbeat") {
    out["accepted"] = true;
  } else if (route == "invitation") {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    out["accepted"] = true;
    out["pairToken"] = std::string(43, 'T');
    out["shortCode"] = "123456";
    // now is milliseconds since the epoch, so expiresAt is now plus 600000.
    out["expiresAt"] = now + 10 * 60 * 1000;
  } else if (route == "stop") {
    out["stopped"] = true;
  } else {
    return Reply{.Status = 404, .Body = R"({"error":"not_found"})"};
  }
  return Reply{.Status = 200, .Body = out.dump()};
}

}  // namespace

FakePairingService::FakePairingService() : FakePairingService(Options{}) {}

FakePairingService::FakePairingService(Options options)
    : ca_("inkrelay pairing stand-in root") {
  CertSpec certSpec;
  certSpec.CommonName = "pairing stand-in";
  certSpec.DNSNames = options.DNSNames;
  certSpec.IPAddresses = options.IPAddresses;
  // server_ is declared after ca_ and script_, so it is built after them and destroyed first. That
  // stops its threads before the scripts they read go away.
  server_ = std::make_unique<LoopbackHTTPSServer>(
      ca_.Issue(certSpec), [this](const RecordedRequest& req) { return answer(req); }, options.Port);
}

std::string FakePairingService::URL() const {
  return "https://127.0.0.1:" + std::to_string(Port());
}

void FakePairingService::Script(const std::string& route, Reply reply) {
  std::lock_guard lock(mu_);
  script_[route].push_back(std::move(reply));
}

// Runs on the server's worker threads, hence the lock around the scripts.
Reply FakePairingService::answer(const RecordedRequest& req) {
  const std::string route = routeOf(req);
  {
    std::lock_guard lock(mu_);
    auto it = script_.find(route);
    // Replies scripted under a name that routeOf never returns stay queued and are never used.
    if (!route.empty() && it != script_.end() && !it->second.empty()) {
      Reply next = std::move(it->second.front());
      it->second.pop_front();
      return next;
    }
  }
  // The default is built outside the lock. It needs only the request and the clock.
  return defaultAnswer(route, req);
}

std::vector<RecordedRequest> FakePairingService::Requests() const { return server_->Requests(); }

// Filters a fresh copy of all requests, keeping their arrival order.
std::vector<RecordedRequest> FakePairingService::Requests(const std::string& route) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->Requests()) {
    if (routeOf(r) == route) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace inkrelay::tools
