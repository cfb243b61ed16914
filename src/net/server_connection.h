#pragma once

// Private to src/net: the server's shared state and the per-connection
// machinery, split from server.cpp. Only .cpp files (and the fuzz targets)
// include it.
//
// A connection lives in one of two places. While it waits for a whole request
// header it belongs to the server's header reader: one thread that polls every
// such connection, feeds what arrives to the connection's parser and holds no
// thread for it. A complete header goes to a worker thread, which runs the
// handler, reads the body and sends the reply, then gives a kept-alive
// connection back to the reader. So a peer that trickles or withholds its
// header costs a descriptor and a small buffer, never a worker.

#include <pthread.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/beast_stream.h"
#include "net/server.h"

namespace inkrelay::net {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// What the bytes received so far make of a request header.
struct HeadOutcome {
  enum Kind {
    kMore,     // not complete yet
    kReady,    // complete and acceptable: the request is filled in
    kRefuse,   // answer `status` with `text`, then close
    kDrop,     // close without a reply
  };
  Kind kind = kMore;
  int status = 0;
  std::string text;
};

// Feeds the buffered bytes to the parser up to the end of the header, consuming
// what it takes, and checks the header the way the server does (target, Host,
// transfer coding, expectation). On kReady, `req` holds everything but the
// addresses, the context and the body. `eof` says the peer has closed.
HeadOutcome ParseRequestHead(boost::beast::flat_buffer& buffer, RequestParser& parser, bool eof,
                             Request& req);

// The refusal sent for a header the server will not serve.
std::string RefusalReply(int status, std::string_view text);

struct Server::Conn {
  enum class Phase {
    kWaiting,   // no byte of the next request yet
    kHeader,    // part of a header
    kReady,     // a whole header, waiting for a worker
    kServing,   // on a worker
    kReplying,  // sending a refusal
    kLingering, // draining what the peer still sends before the close
  };

  Accepted accepted;
  std::function<void()> interrupt;
  base::Context ctx = base::Context::Background();
  std::function<void()> cancel;
  std::string peerHost;  // RemoteAddr without the port: what one peer may hold is bounded
  std::list<std::shared_ptr<Conn>>::iterator self;  // in State::conns; guarded by State::mu

  // Owned by whichever thread holds the connection: the reader or one worker.
  boost::beast::flat_buffer buffer;
  std::optional<RequestParser> parser;
  Request request;  // the header's request, filled by the reader
  Phase phase = Phase::kWaiting;
  bool first = true;  // no request served yet
  bool registered = false;  // in the reader's poll set
  uint32_t events = 0;      // what the reader polls it for
  TimePoint deadline = kNoDeadline;  // of the current phase, on the reader
  TimePoint start;                   // when the current request's first byte came
  uint64_t order = 0;                // admission order: lower is older
  std::string reply;                 // refusal bytes still to send
};

struct Server::State {
  std::mutex mu;
  std::condition_variable cv;    // drained, stopped, workers gone
  std::condition_variable work;  // requests for the workers
  bool shuttingDown = false;     // Guarded by mu.
  bool forced = false;           // every connection is to be closed now. Guarded by mu.
  bool stopping = false;         // the server is being destroyed. Guarded by mu.
  std::vector<int> stopFds;      // One eventfd per running Serve. Guarded by mu.
  // Every connection the server holds, wherever it is. Guarded by mu.
  std::list<std::shared_ptr<Conn>> conns;
  // Handed to the reader: new connections and kept-alive ones back from a
  // worker (or to linger). Guarded by mu.
  std::deque<std::shared_ptr<Conn>> incoming;
  // Complete headers waiting for a worker. Guarded by mu.
  std::deque<std::shared_ptr<Conn>> ready;
  size_t workers = 0;      // Guarded by mu.
  size_t idleWorkers = 0;  // Guarded by mu.
  std::vector<pthread_t> finished;  // Ended threads to join. Guarded by mu.
  std::optional<pthread_t> reader;  // Guarded by mu.
  int readerWake = -1;              // eventfd that wakes the reader; fixed once set
  int epoll = -1;                   // the reader's; fixed once set

  // Wakes every Serve; the caller holds mu.
  void wakeServersLocked();
  void wakeReader() const;
};

// One request on a worker: the handler, the body and the reply. The header
// was read and checked by the reader.
class Server::Connection {
 public:
  enum class Next { kKeep, kClose, kLinger };

  Connection(Server& server, Conn& conn)
      : server_(server),
        options_(server.options_),
        conn_(conn),
        sock_(*conn.accepted.Socket),
        stream_(sock_),
        buffer_(conn.buffer),
        parser_(conn.parser) {}

  Next Serve();

 private:
  class Body;
  class Response;

  bool shuttingDown();
  base::Error streamError(const boost::system::error_code& ec) const;

  Server& server_;
  const ServerOptions& options_;
  Conn& conn_;
  DeadlineSocket& sock_;
  detail::BeastStream stream_;
  boost::beast::flat_buffer& buffer_;
  std::optional<RequestParser>& parser_;
};

// Starts a thread with an explicit stack: the default (8 MiB) would reserve
// hundreds of MiB of address space across the workers on a 32-bit device.
// The name (at most 15 bytes) shows in ps and /proc, for telling the
// server's threads apart on the device and in benchmarks.
base::Result<pthread_t> StartThread(const char* name, std::function<void()> body);

}  // namespace inkrelay::net
