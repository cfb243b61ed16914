#pragma once

// Private to src/net: the server's shared state and the per-connection
// machinery, split from server.cpp. Only .cpp files include it.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "net/beast_stream.h"
#include "net/server.h"

namespace inkrelay::net {

struct Server::State {
  std::mutex mu;
  std::condition_variable cv;
  bool shuttingDown = false;               // Guarded by mu.
  std::vector<int> stopFds;                // One eventfd per running Serve. Guarded by mu.
  std::list<std::shared_ptr<Conn>> conns;  // Guarded by mu.
  std::vector<std::thread> finished;       // Ended connection threads to join. Guarded by mu.

  // Wakes every Serve; the caller holds mu.
  void wakeServersLocked();
};

struct Server::Conn {
  Accepted accepted;
  std::function<void()> interrupt;
  base::Context ctx = base::Context::Background();
  std::function<void()> cancel;
  // Waiting for a request: a shutdown may close it at once. Guarded by State::mu.
  bool idle = true;
  std::thread thread;  // Guarded by State::mu.
};

// One connection's requests, served in turn on the connection's thread.
class Server::Connection {
 public:
  Connection(Server& server, Conn& conn)
      : server_(server),
        options_(server.options_),
        conn_(conn),
        sock_(*conn.accepted.Socket),
        stream_(sock_) {}

  void Run();

 private:
  class Body;
  class Response;

  // Marks the connection idle or busy; false when the server is shutting down.
  bool setIdle(bool idle);
  bool shuttingDown();
  // Reads and serves one request; false when the connection must end.
  bool serveOne(TimePoint headerDeadline);
  // Answers a request that cannot be handled, then ends the connection.
  void refuse(int status, std::string_view text);
  // Sends end-of-stream, drains what the peer still sends for a short while.
  void lingerClose();
  base::Error streamError(const boost::system::error_code& ec) const;
  // Whether the request line the parser refused ends in a well-formed version
  // ("HTTP/2.0"), which is then merely unsupported.
  bool wellFormedVersion() const;

  Server& server_;
  const ServerOptions& options_;
  Conn& conn_;
  DeadlineSocket& sock_;
  detail::BeastStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
};

}  // namespace inkrelay::net
