// The server's header reader: one thread that gathers request headers for
// every connection waiting for one, so that slow or silent peers hold no
// worker. See server_connection.h.

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <climits>
#include <unordered_map>

#include "net/server_connection.h"
#include "net/url.h"

namespace inkrelay::net {

namespace http = boost::beast::http;
namespace {

// Header bytes taken from a socket per read: a header arrives in a few reads,
// and a waiting connection never holds more than the header limit and this.
constexpr size_t kHeadReadBytes = 4096;
// How long a connection that closes with request bytes unread keeps draining
// them: closing at once would reset the connection and could destroy the
// reply before the client has read it.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr int kEventBatch = 64;

// Whether the request line the parser refused ends in a well-formed version
// ("HTTP/2.0"), which is then merely unsupported.
bool wellFormedVersion(const boost::beast::flat_buffer& buffer) {
  auto data = buffer.cdata();
  std::string_view pending(static_cast<const char*>(data.data()), data.size());
  std::string_view line = pending.substr(0, pending.find("\r\n"));
  std::string_view version = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return line.find(' ') != std::string_view::npos && version.size() == 8 &&
         version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' &&
         digit(version[7]);
}

HeadOutcome refuse(int status, std::string text) {
  return {HeadOutcome::kRefuse, status, std::move(text)};
}

}  // namespace

HeadOutcome ParseRequestHead(boost::beast::flat_buffer& buffer, RequestParser& parser, bool eof,
                             Request& req) {
  boost::system::error_code ec;
  while (!parser.is_header_done()) {
    if (buffer.size() == 0) {
      ec = http::error::need_more;
      break;
    }
    size_t n = parser.put(buffer.data(), ec);
    buffer.consume(n);
    if (ec) break;
    if (n == 0) ec = http::error::need_more;  // never spin on a parser that took nothing
  }
  if (ec == http::error::need_more) {
    // The end of the stream inside a header, or before one, gets no reply.
    return eof ? HeadOutcome{HeadOutcome::kDrop, 0, {}} : HeadOutcome{HeadOutcome::kMore, 0, {}};
  }
  if (ec == http::error::header_limit) return refuse(431, "Request Header Fields Too Large");
  if (ec == http::error::bad_version && wellFormedVersion(buffer)) {
    return refuse(505, "HTTP Version Not Supported");
  }
  if (ec) return refuse(400, "Bad Request");

  auto& h = parser.get();
  auto target = ParseRequestTarget(std::string_view(h.target().data(), h.target().size()));
  if (!target) return refuse(400, "Bad Request");
  req = Request();
  req.Method = std::string(h.method_string());
  req.Target = std::string(h.target());
  for (const auto& f : h) req.Header.Add(f.name_string(), f.value());
  std::vector<std::string> hosts = req.Header.Values("Host");
  if (hosts.size() > 1 || (hosts.empty() && h.version() == 11)) {
    return refuse(400, hosts.empty() ? "Bad Request: missing required Host header"
                                     : "Bad Request: too many Host headers");
  }
  for (const auto& te : req.Header.Values("Transfer-Encoding")) {
    if (!EqualFold(te, "chunked")) return refuse(501, "Not Implemented: unsupported transfer encoding");
  }
  std::string expect = req.Header.Get("Expect");
  if (!expect.empty() && !EqualFold(expect, "100-continue")) return refuse(417, "Expectation Failed");
  req.Host = target->Host.empty() ? (hosts.empty() ? std::string() : hosts.front()) : target->Host;
  req.Path = std::move(target->Path);
  req.RawQuery = std::move(target->RawQuery);
  req.Query = ParseQuery(req.RawQuery);
  if (auto length = parser.content_length()) {
    req.ContentLength = static_cast<int64_t>(*length);
  } else {
    req.ContentLength = parser.chunked() ? -1 : 0;
  }
  return {HeadOutcome::kReady, 0, {}};
}

class Server::Reader {
 public:
  explicit Reader(Server& server) : server_(server), st_(*server.state_) {}
  void Run();

 private:
  using ConnPtr = std::shared_ptr<Conn>;
  using Phase = Conn::Phase;

  // A connection handed over by Serve (new) or by a worker (kept alive, or to linger).
  void adopt(const ConnPtr& conn, bool shuttingDown, size_t ready);
  // Begins waiting for the next request.
  void await(const ConnPtr& conn, TimePoint deadline);
  void onEvent(const ConnPtr& conn);
  void readHead(const ConnPtr& conn);
  void advance(const ConnPtr& conn, bool eof);
  void sendReply(const ConnPtr& conn);
  void linger(const ConnPtr& conn);
  void drain(const ConnPtr& conn);
  // The connection to close so a newcomer fits, or none.
  ConnPtr victim() const;
  // Closes what is overdue; returns the next deadline.
  TimePoint expire();

  void hold(const ConnPtr& conn, uint32_t events);
  // Takes the connection out of the poll set and out of this reader's hands.
  void release(const ConnPtr& conn);
  void close(const ConnPtr& conn);
  void closeAll();

  // d from now on the server's clock; none for a zero d.
  TimePoint after(std::chrono::nanoseconds d) const {
    return d.count() > 0 ? server_.clock_.Steady() + d : kNoDeadline;
  }
  TimePoint headerDeadline() const { return after(headerLimit()); }
  std::chrono::nanoseconds headerLimit() const {
    auto& o = server_.options_;
    return o.ReadHeaderTimeout.count() > 0 ? o.ReadHeaderTimeout : o.ReadTimeout;
  }

  Server& server_;
  State& st_;
  std::unordered_map<Conn*, ConnPtr> held_;
  std::unordered_map<std::string, size_t> perPeer_;
  uint64_t nextOrder_ = 0;
};

void Server::readerLoop() { Reader(*this).Run(); }

void Server::Reader::Run() {
  // A step of the clock wakes the wait below, which then reckons its deadlines again.
  State& st = st_;
  const platform::StepListener steps(server_.clock_, [&st] { st.wakeReader(); });
  epoll_event events[kEventBatch];
  for (;;) {
    std::deque<ConnPtr> incoming, orphans;
    std::vector<pthread_t> finished;
    bool shuttingDown, forced, stopping;
    size_t ready;
    {
      std::lock_guard lock(st_.mu);
      incoming.swap(st_.incoming);
      finished.swap(st_.finished);
      shuttingDown = st_.shuttingDown;
      forced = st_.forced;
      stopping = st_.stopping;
      if (forced) orphans.swap(st_.ready);
      ready = st_.ready.size();
    }
    for (pthread_t t : finished) ::pthread_join(t, nullptr);
    if (forced || stopping) {
      closeAll();
      for (auto& c : incoming) server_.closeConn(c);
      for (auto& c : orphans) server_.closeConn(c);
      if (stopping) return;
    } else {
      for (auto& c : incoming) adopt(c, shuttingDown, ready);
    }
    if (shuttingDown && !forced) {
      // A shutdown closes the connections that wait for a request at once;
      // a header under way may still finish and be served.
      std::vector<ConnPtr> idle;
      for (auto& [p, c] : held_) {
        if (c->phase == Phase::kWaiting) idle.push_back(c);
      }
      for (auto& c : idle) close(c);
    }

    TimePoint next = expire();
    int timeoutMs = -1;
    if (next != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - server_.clock_.Steady());
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    int n = ::epoll_wait(st_.epoll, events, kEventBatch, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      server_.log(fmt::format("http: header reader: epoll: {}", std::strerror(errno)));
      n = 0;
    }
    for (int i = 0; i < n; ++i) {
      auto* key = static_cast<Conn*>(events[i].data.ptr);
      if (key == nullptr) {
        uint64_t count;
        // Nothing to read means another wake-up consumed it: nothing to do.
        (void)!::read(st_.readerWake, &count, sizeof count);
        continue;
      }
      auto it = held_.find(key);
      if (it != held_.end()) onEvent(ConnPtr(it->second));
    }
  }
}

void Server::Reader::adopt(const ConnPtr& conn, bool shuttingDown, size_t ready) {
  if (conn->phase == Phase::kLingering) {
    linger(conn);
    return;
  }
  if (shuttingDown) {
    server_.closeConn(conn);
    return;
  }
  if (!conn->first) {
    await(conn, after(server_.options_.IdleTimeout));
    return;
  }
  size_t cap = std::max<size_t>(server_.options_.MaxWaitingConnections, 1);
  if (held_.size() + ready >= cap) {
    // A client that has a request to make goes before one that holds a place
    // without sending it.
    ConnPtr out = victim();
    if (!out) {
      server_.log(fmt::format("http: refused connection from {}: {} connections busy",
                              conn->accepted.RemoteAddr, held_.size() + ready));
      server_.closeConn(conn);
      return;
    }
    close(out);
  }
  conn->order = nextOrder_++;
  // The first request must be in within the header time-out of the accept.
  await(conn, headerDeadline());
}

void Server::Reader::await(const ConnPtr& conn, TimePoint deadline) {
  conn->phase = Phase::kWaiting;
  conn->deadline = deadline;
  conn->parser.emplace();
  conn->parser->header_limit(
      static_cast<std::uint32_t>(std::min<size_t>(server_.options_.MaxHeaderBytes, UINT32_MAX)));
  conn->parser->body_limit(boost::none);
  if (conn->buffer.size() > 0) {
    // Pipelined bytes of the next request are already in.
    conn->phase = Phase::kHeader;
    conn->start = server_.clock_.Steady();
    conn->deadline = headerDeadline();
    advance(conn, false);
    return;
  }
  hold(conn, EPOLLIN);
}

void Server::Reader::onEvent(const ConnPtr& conn) {
  switch (conn->phase) {
    case Phase::kWaiting:
    case Phase::kHeader:
      readHead(conn);
      break;
    case Phase::kReplying:
      sendReply(conn);
      break;
    case Phase::kLingering:
      drain(conn);
      break;
    case Phase::kReady:
    case Phase::kServing:
      break;
  }
}

void Server::Reader::readHead(const ConnPtr& conn) {
  auto room = conn->buffer.prepare(kHeadReadBytes);
  ssize_t n = ::recv(conn->accepted.Socket->NativeHandle(), room.data(), room.size(), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    close(conn);  // a broken connection ends without a reply
    return;
  }
  if (n == 0) {
    advance(conn, true);
    return;
  }
  conn->buffer.commit(static_cast<size_t>(n));
  if (conn->phase == Phase::kWaiting) {
    conn->phase = Phase::kHeader;
    conn->start = server_.clock_.Steady();
    // A later request may take the idle time-out to begin, then the header time-out.
    if (!conn->first) conn->deadline = headerDeadline();
  }
  advance(conn, false);
}

void Server::Reader::advance(const ConnPtr& conn, bool eof) {
  HeadOutcome out = ParseRequestHead(conn->buffer, *conn->parser, eof, conn->request);
  switch (out.kind) {
    case HeadOutcome::kMore:
      hold(conn, EPOLLIN);
      return;
    case HeadOutcome::kDrop:
      close(conn);
      return;
    case HeadOutcome::kRefuse:
      conn->reply = RefusalReply(out.status, out.text);
      conn->phase = Phase::kReplying;
      conn->deadline = after(server_.options_.ReadHeaderTimeout.count() > 0
                                 ? server_.options_.ReadHeaderTimeout
                                 : headerLimit());
      sendReply(conn);
      return;
    case HeadOutcome::kReady:
      release(conn);
      conn->first = false;
      server_.dispatch(conn);
      return;
  }
}

void Server::Reader::sendReply(const ConnPtr& conn) {
  while (!conn->reply.empty()) {
    ssize_t n = ::send(conn->accepted.Socket->NativeHandle(), conn->reply.data(),
                       conn->reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        hold(conn, EPOLLOUT);
        return;
      }
      close(conn);
      return;
    }
    conn->reply.erase(0, static_cast<size_t>(n));
  }
  linger(conn);
}

void Server::Reader::linger(const ConnPtr& conn) {
  conn->accepted.Socket->ShutdownWrite();
  conn->phase = Phase::kLingering;
  conn->deadline = server_.clock_.Steady() + kLingerTime;
  conn->parser.reset();
  conn->buffer = boost::beast::flat_buffer();
  conn->reply = std::string();
  hold(conn, EPOLLIN);
}

void Server::Reader::drain(const ConnPtr& conn) {
  uint8_t scratch[16384];
  ssize_t n = ::recv(conn->accepted.Socket->NativeHandle(), scratch, sizeof scratch, 0);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
  close(conn);
}

Server::Reader::ConnPtr Server::Reader::victim() const {
  // Connections already on their way out go first; then, from the peer
  // address holding the most, the oldest that has sent nothing, then the
  // oldest with a partial header.
  const Conn* best = nullptr;
  auto rank = [&](const Conn& c) {
    bool closing = c.phase == Phase::kReplying || c.phase == Phase::kLingering;
    size_t peer = perPeer_.at(c.peerHost);
    return std::make_tuple(closing ? 0 : 1, SIZE_MAX - peer, c.phase == Phase::kHeader ? 1 : 0,
                           c.order);
  };
  for (auto& [p, c] : held_) {
    if (best == nullptr || rank(*c) < rank(*best)) best = c.get();
  }
  if (best == nullptr) return nullptr;
  return held_.at(const_cast<Conn*>(best));
}

TimePoint Server::Reader::expire() {
  TimePoint now = server_.clock_.Steady();
  TimePoint next = kNoDeadline;
  std::vector<ConnPtr> overdue;
  for (auto& [p, c] : held_) {
    if (c->deadline <= now) {
      overdue.push_back(c);
    } else {
      next = std::min(next, c->deadline);
    }
  }
  // Time-outs end without a reply, and so does a finished linger.
  for (auto& c : overdue) close(c);
  return next;
}

void Server::Reader::hold(const ConnPtr& conn, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = conn.get();
  int fd = conn->accepted.Socket->NativeHandle();
  if (!conn->registered) {
    if (::epoll_ctl(st_.epoll, EPOLL_CTL_ADD, fd, &ev) < 0) {
      server_.log(fmt::format("http: refused connection from {}: epoll: {}",
                              conn->accepted.RemoteAddr, std::strerror(errno)));
      server_.closeConn(conn);
      return;
    }
    conn->registered = true;
    conn->events = events;
    held_.emplace(conn.get(), conn);
    ++perPeer_[conn->peerHost];
    return;
  }
  if (conn->events == events) return;
  conn->events = events;
  // Only fails for a descriptor that is not in the set, which a held one always is.
  (void)::epoll_ctl(st_.epoll, EPOLL_CTL_MOD, fd, &ev);
}

void Server::Reader::release(const ConnPtr& conn) {
  if (!conn->registered) return;
  // As above: the descriptor is in the set.
  (void)::epoll_ctl(st_.epoll, EPOLL_CTL_DEL, conn->accepted.Socket->NativeHandle(), nullptr);
  conn->registered = false;
  held_.erase(conn.get());
  auto it = perPeer_.find(conn->peerHost);
  if (--it->second == 0) perPeer_.erase(it);
}

void Server::Reader::close(const ConnPtr& conn) {
  // A copy on purpose: `conn` may refer into held_, which release erases.
  ConnPtr keep = conn;  // NOLINT(performance-unnecessary-copy-initialization)
  release(keep);
  server_.closeConn(keep);
}

void Server::Reader::closeAll() {
  std::vector<ConnPtr> all;
  for (auto& [p, c] : held_) all.push_back(c);
  for (auto& c : all) close(c);
}

}  // namespace inkrelay::net
