#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/handler.h"
#include "net/listener.h"
#include "platform/clock.h"

namespace inkrelay::net {

// What Serve returns once Shutdown or Close has been called.
inline constexpr base::Sentinel kServerClosed{"http: Server closed"};

// Limits of a Server. A zero duration means no limit.
struct ServerOptions {
  // From a connection's first byte (or its acceptance) to the end of the
  // request header. A client that is slower is disconnected without a reply.
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(10);
  // From the start of a request to the end of its body, unless the handler
  // sets its own read deadline.
  std::chrono::nanoseconds ReadTimeout = std::chrono::minutes(30);
  // From the end of the request header to the end of the reply.
  std::chrono::nanoseconds WriteTimeout = std::chrono::minutes(30);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(60);
  // Request line and header fields together; more gets 431.
  size_t MaxHeaderBytes = 16384;
  // Requests served at once, each on a worker thread. A complete request that
  // finds every worker busy waits for the next one to free up.
  size_t MaxConnections = 64;
  // Connections held without a thread while they wait for a whole request
  // header, new and kept-alive ones alike. At the cap a newcomer displaces
  // the oldest waiting connection of the peer address holding the most, so a
  // flood from one address cannot lock others out; when nothing can be
  // displaced the newcomer is closed at once. Each costs one descriptor and
  // at most the header limit and a few KiB of memory.
  size_t MaxWaitingConnections = 512;
  // Receives one line per notable event (handler exception, accept failure,
  // refused connection); none logs nothing.
  std::function<void(std::string_view line)> ErrorLog;
};

// Turns a connection a listener accepted into the one the server serves in
// its place, keeping or rewriting the addresses; a TLS front hands back its
// own end of a socket pair. Serve calls it on its accepting thread, so it must
// not wait for the peer. A failure means the connection was refused and has
// been closed; Serve logs it and goes on accepting.
using AcceptWrap = std::function<base::Result<Accepted>(Accepted)>;

// An HTTP/1.1 server that runs a Handler on a bounded set of worker threads,
// with keep-alive, the limits above, and a graceful drain. Request headers are
// gathered for every connection by one reader thread; only complete requests
// reach a worker. Malformed requests are
// answered 400 (431 for an oversized header, 505 for another HTTP version, 417
// for an unknown expectation, 501 for an unknown transfer coding) and the
// connection closed; handlers never see them. A handler that throws gets a
// 500 (or its reply cut off) and the connection closed. Replies carry "Date".
//
// Every time-out and the "Date" run on the clock, which must outlive the
// server; a handler's read deadlines are instants of it too.
//
// Thread-safe. The destructor closes the server and waits for every thread, so handlers must not
// destroy their own server, and must return once their request's Context ends.
class Server {
 public:
  Server(platform::Clock& clock, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Accepts connections on the listener until Shutdown or Close, then closes
  // it and returns kServerClosed; also at once when called after them. Any
  // other return is the listener's failure. Running out of descriptors only
  // pauses accepting. Several listeners may be served at once, each on its
  // own calling thread. With wrap, each accepted connection passes through it
  // first; the server's limits and time-outs then apply to what it returns.
  base::Error Serve(Listener listener, AcceptWrap wrap = nullptr);

  // Stops accepting, closes idle connections at once and lets each request in
  // flight finish; a connection closes after its reply. Returns when no
  // connection is left and every listener is closed. When ctx ends first, it
  // closes the remaining connections by force (their sockets are woken, their
  // request contexts end) and returns ctx's error. Never call it from a
  // handler: it would wait for that handler.
  base::Error Shutdown(const base::Context& ctx);
  // Stops accepting and closes every connection by force, without waiting.
  void Close();

 private:
  struct Conn;
  struct State;
  class Connection;
  class Reader;

  base::Error startReaderLocked(State& state);
  // Queues a complete request for a worker, starting one when none is free.
  void dispatch(const std::shared_ptr<Conn>& conn);
  void workerLoop();
  void readerLoop();
  // Ends a connection for good: its context, its socket, its place in the list.
  void closeConn(const std::shared_ptr<Conn>& conn);
  void forceClose();
  void log(std::string_view line) const;

  platform::Clock& clock_;
  const Handler handler_;
  const ServerOptions options_;
  // Shared with Serve callers and cancellation callbacks, which may finish
  // touching it after the server is gone.
  const std::shared_ptr<State> state_;
};

}  // namespace inkrelay::net
