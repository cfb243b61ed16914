#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/headers.h"
#include "net/socket.h"

namespace inkrelay::net {

// A reply body longer than the client's limit.
inline constexpr base::Sentinel kBodyTooLarge{"http: response body too large"};

// Where a request's URL points; a Dialer turns it into a connected stream.
struct DialTarget {
  std::string Scheme;  // "http" or "https"
  std::string Host;    // without brackets
  uint16_t Port = 0;
};
// Opens one connection within the context. A TLS transport is a Dialer that
// wraps the TCP stream in its own Stream.
using Dialer = std::function<base::Result<std::unique_ptr<Stream>>(const base::Context& ctx,
                                                                   const DialTarget& target)>;

// Plain TCP to IP-literal hosts ("localhost" is 127.0.0.1); names are not
// looked up and "https" is refused. The sockets keep their deadlines on the
// clock, which must outlive the dialer.
Dialer TCPDialer(platform::Clock& clock);
// Every connection goes to the Unix-domain socket at path, whatever the URL
// names; the URL's host is only the Host header. The clock as above.
Dialer UnixDialer(std::string path, platform::Clock& clock);

// Optional observers of one exchange, called on the caller's thread.
struct ClientTrace {
  std::function<void()> ConnectionReady;                   // the dial succeeded
  std::function<void()> HeadersWritten;                    // the request header is sent
  std::function<void(const base::Error&)> RequestWritten;  // the body is sent, or the write failed
  std::function<void()> FirstResponseByte;
};

struct ClientRequest {
  std::string Method = "GET";
  std::string
      URL;         // absolute: "http://127.0.0.1:8181/health", "http://zrq-control/api/device/stop"
  Headers Header;  // "Host", "Content-Length", "Connection" and "Transfer-Encoding" are the
                   // client's own
  std::string Body;
  const ClientTrace* Trace = nullptr;
};

struct ClientResponse {
  int Status = 0;
  Headers Header;
  std::string Body;
};

struct ClientOptions {
  Dialer Dial;                        // required
  int64_t MaxBodyBytes = 1 << 20;     // a longer reply body fails with kBodyTooLarge
  size_t MaxHeaderBytes = 64 * 1024;  // status line and header fields of the reply
};

// A synchronous HTTP/1.1 client: one fresh connection per request, closed
// afterwards ("Connection: close"), no proxy, no redirects (a 3xx reply is
// returned as it is), the whole reply body read into memory up to the limit.
// Thread-safe: Do may run on several threads at once.
class Client {
 public:
  explicit Client(ClientOptions options);

  // Sends the request and reads the reply. The context's deadline bounds the
  // whole exchange and cancelling it aborts it. Any reply status is a success.
  // Errors read like `Post "http://zrq-control/api/device/stop": <cause>`,
  // the cause being the context's error, kTimeout, kBodyTooLarge,
  // kChunkHeadTooLong, the dialer's
  // error or a malformed reply.
  base::Result<ClientResponse> Do(const base::Context& ctx, const ClientRequest& req) const;

 private:
  ClientOptions options_;
};

}  // namespace inkrelay::net
