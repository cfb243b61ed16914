#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "hub/store.h"
#include "net/handler.h"
#include "net/ip.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace inkrelay::hub {

struct HubConfig {
  // The public site's origin ("https://host"): a browser call that names
  // another Origin is refused.
  std::string PublicOrigin;
  // Reverse proxies whose X-Forwarded-For is believed.
  std::vector<net::IP> TrustedProxies;
  // How long a pairing token and its adding code stay valid.
  std::chrono::milliseconds InvitationLifetime = std::chrono::minutes(10);
};

// What the hub reads of a request.
struct HubRequest {
  std::string Method;
  std::string Path;
  std::string Authorization;
  std::string ContentType;
  std::string Origin;
  std::vector<std::string> ForwardedFor;  // every X-Forwarded-For field, in order
  std::string RemoteAddr;                 // "host:port" of the peer
  std::string Body;
};

struct HubReply {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
};

// The largest request body the hub reads; every body it takes is a small
// JSON object.
inline constexpr size_t kMaxHubBodyBytes = 8192;

// The client a request comes from: the peer's address, or, when the peer is
// a trusted proxy, the nearest address in X-Forwarded-For that is not one.
// A forwarded address that does not parse ends the walk at the proxy, so a
// forged field cannot pick an address of the sender's choosing beyond what the
// trusted proxies appended. Empty when the peer has no IP address.
std::string ClientAddress(const std::string& remoteAddr,
                          const std::vector<std::string>& forwardedFor,
                          const std::vector<net::IP>& trustedProxies);
// The key guesses are counted under: the address, or its /64 for IPv6, which
// one subscriber usually holds whole.
std::string GuessScope(const std::string& clientAddress);

// The hub's API: the device routes of the pairing protocol and the browser
// routes that redeem a code or token, locate an added device and forget it.
// Maps a request to a reply without sockets (Handle); Handler serves it on
// net::Server. Thread-safe; the store, clock, random source and logger must
// outlive it. Nothing secret reaches the log: only route, status, client
// address and error code.
class HubFront {
 public:
  HubFront(Store& store, platform::Clock& clock, platform::Random& random, HubConfig config,
           const base::Logger* log);

  HubReply Handle(const HubRequest& request);
  // Reads the body (at most kMaxHubBodyBytes, else 413) and answers.
  net::Handler Handler();

 private:
  HubReply device(const HubRequest& r, std::string_view kind);
  HubReply browser(const HubRequest& r, std::string_view action);
  void logRefusal(const HubRequest& r, const HubReply& reply) const;
  // Store errors name the engine and the statement's failure, never a value.
  void logStoreError(std::string_view stage, const base::Error& err) const;
  int64_t nowMs();
  base::Result<NewInvitation> mint();

  Store& store_;
  platform::Clock& clock_;
  platform::Random& random_;
  const HubConfig config_;
  const base::Logger* log_;
};

}  // namespace inkrelay::hub
