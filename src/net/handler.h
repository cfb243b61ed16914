#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/headers.h"
#include "net/socket.h"
#include "net/url.h"

namespace inkrelay::net {

// The body of a request as its handler reads it. The server's source streams
// from the connection; tests may supply their own.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buf.size() bytes (at least one unless the body has ended) into
  // the caller's buffer; 0 means the whole body has been read. Errors: kTimeout
  // once the read deadline passes (a later read after a new deadline may go on),
  // kConnectionClosed, "unexpected EOF" when the peer ends the body early, a
  // malformed chunk, kChunkHeadTooLong, or the OS error.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Sets the deadline of every later Read; kNoDeadline clears it. Fails with
  // kConnectionClosed when the connection is already gone.
  virtual base::Error SetReadDeadline(TimePoint deadline) = 0;
};

// One HTTP request, handed to a Handler. The handler may keep it only until
// it returns.
struct Request {
  std::string Method;    // "GET", "POST", ... as sent (case kept)
  std::string Target;    // the request target as sent: "/api/upload?ticket=..."
  std::string Host;      // the Host header, or the host of an absolute-form target
  std::string Path;      // the target's path, %XX-decoded ("+" stays)
  std::string RawQuery;  // the target's query, undecoded, without "?"
  Values Query;          // RawQuery parsed leniently; Query.Get gives the first value
  Headers Header;
  // The declared body length; -1 when unknown (chunked); 0 without a body.
  int64_t ContentLength = 0;
  std::string RemoteAddr;  // "host:port" of the peer; "@" on a Unix socket
  std::string LocalAddr;   // "host:port" the peer reached, or the Unix socket's path
  // Ends when the handler returns, when the connection fails (a broken read or
  // write: the client went away) and when the server closes it by force.
  base::Context Context = base::Context::Background();
  std::shared_ptr<BodySource> Body;  // none means an empty body

  // Reads the body in the caller's buffer; see BodySource::Read. On the server,
  // the first read of a request that asked "Expect: 100-continue" first sends
  // "100 Continue", unless the reply's header has been sent already.
  base::Result<size_t> ReadBody(std::span<uint8_t> buf) { return Body ? Body->Read(buf) : 0; }
  // Sets the read deadline of the connection for the following body reads (the
  // server's own request read time-out applies until a handler sets one).
  base::Error SetReadDeadline(TimePoint deadline) {
    return Body ? Body->SetReadDeadline(deadline) : base::Error();
  }
};

// How a handler answers. Only the handler's own thread may use it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's header fields, to fill before WriteHeader or the first Write;
  // later changes are not sent. Setting "Connection: close" closes the
  // connection after this reply.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Nothing is sent yet: the
  // header goes out with the first body bytes that do not fit the writer's
  // small buffer, or when the handler returns.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes, after WriteHeader(200) if no status was set. A body
  // larger than the buffer streams: with the handler's own "Content-Length"
  // (writing past it fails), else chunked. Fails once the connection has, or
  // when the status allows no body (1xx, 204, 304).
  virtual base::Error Write(std::string_view bytes) = 0;
};

// Serves one request on the connection's thread. A handler that returns
// without reading the whole body gets its reply sent at once, and the server
// then closes the connection instead of reading the rest.
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// A plain-text error reply: "Content-Type" "text/plain; charset=utf-8",
// "X-Content-Type-Options" "nosniff", the status, and text followed by a newline.
void WriteError(ResponseWriter& w, int status, std::string_view text);

}  // namespace inkrelay::net
