#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pairing_service/test_pki.h"

namespace inkrelay::tools {

// One request as the server received it.
struct RecordedRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;  // in arrival order
  std::string Body{};
  // The first value of the named header (case-insensitive), or "".
  std::string Header(const std::string& name) const;
};

// What to answer: after Delay, the status with the body as JSON. Close drops
// the connection without any reply instead.
struct Reply {
  int Status = 200;
  std::string Body{};
  std::chrono::milliseconds Delay{0};
  bool Close = false;
};

// The protocol versions a server speaks: what OpenSSL offers today, or only
// TLS 1.0 and 1.1, as an outdated server or a downgrading middlebox would.
enum class ServerTLS { kCurrent, kLegacyOnly };

// A small HTTPS/1.1 server on 127.0.0.1 for tests and the pairing stand-in:
// one thread per connection, one request per connection, every request
// recorded. The certificate (and any chain after it in CertPEM) is presented
// as given, so tests can offer expired, misnamed or untrusted ones. Stopping
// (the destructor) cuts delays short and waits for every connection thread.
class LoopbackHTTPSServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // port 0 picks a free one. Aborts the test process on failure to listen.
  LoopbackHTTPSServer(IssuedCert cert, Handler handler, uint16_t port = 0,
                      ServerTLS tls = ServerTLS::kCurrent);
  ~LoopbackHTTPSServer();
  LoopbackHTTPSServer(const LoopbackHTTPSServer&) = delete;
  LoopbackHTTPSServer& operator=(const LoopbackHTTPSServer&) = delete;

  uint16_t Port() const { return port_; }
  std::vector<RecordedRequest> Requests() const;
  // Connections accepted so far (handshakes that failed included).
  int Connections() const;
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace inkrelay::tools
