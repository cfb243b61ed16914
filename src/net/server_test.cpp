#include "net/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "net/client.h"

namespace inkrelay::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

struct Reply {
  int status = 0;  // 0: the connection ended before a whole reply
  Headers header;
  std::string body;
};

// A blocking test client that speaks raw bytes, so requests can be malformed,
// trickled or abandoned at will.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    setReceiveTimeout(5s);  // no test waits forever
  }
  ~RawConn() { ::close(fd_); }

  bool Connected() const { return connected_; }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One reply: the header, then a Content-Length body (none without one).
  Reply ReadReply() {
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    Reply r;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    r.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      size_t next = head.find("\r\n", lineEnd + 2);
      std::string line = head.substr(
          lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      size_t colon = line.find(": ");
      if (colon != std::string::npos) r.header.Add(line.substr(0, colon), line.substr(colon + 2));
      lineEnd = next;
    }
    if (r.header.Has("Content-Length")) {
      size_t length = std::stoul(r.header.Get("Content-Length"));
      while (pending_.size() < length) {
        if (!fill()) return {};
      }
      r.body = pending_.substr(0, length);
      pending_.erase(0, length);
    }
    return r;
  }

  // True when the server ends the connection within the wait; bytes that
  // arrive meanwhile are discarded.
  bool EndsWithin(std::chrono::milliseconds wait) {
    setReceiveTimeout(wait);
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  // Everything the server sends until it ends the connection.
  std::string ReadToEnd() {
    std::string out = std::move(pending_);
    while (fill()) {
      out += pending_;
      pending_.clear();
    }
    return out;
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  void setReceiveTimeout(std::chrono::milliseconds d) {
    timeval tv{static_cast<time_t>(d.count() / 1000),
               static_cast<suseconds_t>(d.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  int fd_;
  bool connected_;
  std::string pending_;
};

std::string readAll(Request& r, size_t* largestRead = nullptr) {
  std::string out;
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = r.ReadBody(buf);
    if (!n || *n == 0) return out;
    if (largestRead) *largestRead = std::max(*largestRead, *n);
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

// Deterministic bytes that show any loss, duplication or reordering.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler, ServerOptions options = {}) {
    auto listener = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error();
    port_ = listener->Port();
    server_ = std::make_unique<Server>(std::move(handler), std::move(options));
    serving_ = std::thread(
        [this, l = std::move(*listener)]() mutable { served_ = server_->Serve(std::move(l)); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Close();
    serving_.join();
    server_.reset();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Error served_;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  std::vector<std::string> remotes;
  Start([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      remotes.push_back(r.RemoteAddr);
    }
    if (r.Path == "/bye") w.Header().Set("Connection", "close");
    std::string body = readAll(r);
    (void)w.Write(r.Method + " " + r.Path + " " + r.Query.Get("name") + " " +
                  r.Header.Get("x-test") + " " + std::to_string(r.ContentLength) + " " + body +
                  " " + r.Host + " " + r.LocalAddr);
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /a%20b?name=%E4%B8%AD&name=x HTTP/1.1\r\nHost: h\r\nX-Test: 1\r\n\r\n"));
  Reply first = c.ReadReply();
  EXPECT_EQ(first.status, 200);
  std::string local = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(first.body, "GET /a b 中 1 0  h " + local);
  EXPECT_FALSE(first.header.Has("Connection"));
  EXPECT_TRUE(first.header.Has("Date"));

  // Two pipelined requests in one write, the first with a body.
  ASSERT_TRUE(c.Send(
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "POST /q HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"));
  EXPECT_EQ(c.ReadReply().body, "POST /p   3 abc h " + local);
  EXPECT_EQ(c.ReadReply().body, "POST /q   -1 xy h " + local);

  // Either side may end the connection after a reply.
  ASSERT_TRUE(c.Send("GET /bye HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply last = c.ReadReply();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.header.Get("Connection"), "close");
  EXPECT_TRUE(c.EndsWithin(2s));
  RawConn other(port_);
  ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(other.ReadReply().header.Get("Connection"), "close");
  EXPECT_TRUE(other.EndsWithin(2s));

  std::lock_guard lock(mu);
  ASSERT_EQ(remotes.size(), 5u);
  EXPECT_THAT(remotes[0], ::testing::StartsWith("127.0.0.1:"));
  EXPECT_EQ(remotes[0], remotes[3]);
  EXPECT_NE(remotes[0], remotes[4]);
}

TEST_F(ServerTest, MalformedRequestsGetAnErrorAndNeverReachTheHandler) {
  std::atomic<int> calls{0};
  Start([&](ResponseWriter& w, Request&) {
    ++calls;
    (void)w.Write("ok");
  });
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"garbage", "NOT A REQUEST\r\n\r\n", 400},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"HTTP/2.0 over HTTP/1", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nxyz", 501},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"two lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", 400},
      {"unknown expectation",
       "PUT / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.request));
    Reply r = conn.ReadReply();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header.Get("Connection"), "close");
    EXPECT_THAT(r.body, ::testing::StartsWith(std::to_string(c.status) + " "));
    EXPECT_TRUE(conn.EndsWithin(2s));
  }
  EXPECT_EQ(calls.load(), 0);
  RawConn fine(port_);
  ASSERT_TRUE(fine.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(fine.ReadReply().body, "ok");
}

TEST_F(ServerTest, SlowHeaderAndIdleConnectionsAreClosed) {
  ServerOptions options;
  options.ReadHeaderTimeout = 300ms;
  options.IdleTimeout = 300ms;
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, options);

  // A client that keeps sending header bytes, never the end, is cut off at
  // the header limit even though bytes keep arriving.
  RawConn trickle(port_);
  auto start = Clock::now();
  ASSERT_TRUE(trickle.Send("GET / HTTP/1.1\r\nHost: h\r\n"));
  bool ended = false;
  while (Clock::now() - start < 3s && !ended) {
    ended = !trickle.Send("X: y\r\n") || trickle.EndsWithin(50ms);
  }
  EXPECT_TRUE(ended);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_LT(Clock::now() - start, 2s);

  // An idle kept-alive connection is closed after the idle time-out.
  RawConn idle(port_);
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(idle.ReadReply().status, 200);
  start = Clock::now();
  EXPECT_TRUE(idle.EndsWithin(3s));
  EXPECT_GE(Clock::now() - start, 250ms);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreRefusedWhileTheOthersAreServed) {
  ServerOptions options;
  options.MaxConnections = 3;
  options.ReadHeaderTimeout = 10s;
  std::vector<std::string> log;
  std::mutex logMu;
  options.ErrorLog = [&](std::string_view line) {
    std::lock_guard lock(logMu);
    log.emplace_back(line);
  };
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, options);

  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(held.back()->Connected());
  }
  // Let the server take all three before the flood arrives.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) {
    RawConn extra(port_);
    EXPECT_TRUE(extra.EndsWithin(2s)) << "extra connection " << i;
  }
  // The held connections are still served.
  ASSERT_TRUE(held[0]->Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(held[0]->ReadReply().body, "ok");

  // Once a slot frees, a new client gets in.
  held[1].reset();
  bool served = false;
  for (auto start = Clock::now(); !served && Clock::now() - start < 3s;) {
    RawConn next(port_);
    served = next.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n") && next.ReadReply().status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  std::lock_guard lock(logMu);
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log.front(), HasSubstr("http: refused connection from 127.0.0.1:"));
}

TEST_F(ServerTest, StreamsLargeBodiesInTheCallersBuffer) {
  std::mutex mu;
  size_t largest = 0;
  std::vector<int64_t> lengths;
  std::string received;
  Start([&](ResponseWriter& w, Request& r) {
    size_t biggest = 0;
    std::string body = readAll(r, &biggest);
    std::lock_guard lock(mu);
    largest = std::max(largest, biggest);
    lengths.push_back(r.ContentLength);
    received = body;
    (void)w.Write(std::to_string(body.size()));
  });
  const std::string data = pattern(6 * 1024 * 1024 + 123);

  RawConn fixed(port_);
  ASSERT_TRUE(fixed.Send("POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                         std::to_string(data.size()) + "\r\n\r\n"));
  ASSERT_TRUE(fixed.Send(data));
  EXPECT_EQ(fixed.ReadReply().body, std::to_string(data.size()));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(received == data);
  }

  // Chunked, in uneven chunks, some larger than the handler's buffer.
  RawConn chunked(port_);
  ASSERT_TRUE(chunked.Send("POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
  size_t sizes[] = {1, 4095, 70000, 33, 1 << 20};
  size_t offset = 0;
  for (size_t i = 0; offset < data.size(); ++i) {
    size_t n = std::min(sizes[i % std::size(sizes)], data.size() - offset);
    char hex[20];
    auto end = std::to_chars(hex, hex + sizeof hex, n, 16).ptr;
    ASSERT_TRUE(
        chunked.Send(std::string(hex, end) + ";ext=1\r\n" + data.substr(offset, n) + "\r\n"));
    offset += n;
  }
  ASSERT_TRUE(chunked.Send("0\r\nTrailer: x\r\n\r\n"));
  Reply r = chunked.ReadReply();
  EXPECT_EQ(r.body, std::to_string(data.size()));
  EXPECT_FALSE(r.header.Has("Connection"));

  std::lock_guard lock(mu);
  EXPECT_TRUE(received == data);
  EXPECT_EQ(lengths, (std::vector<int64_t>{static_cast<int64_t>(data.size()), -1}));
  EXPECT_LE(largest, 32u * 1024);
}

TEST_F(ServerTest, ExpectContinueIsSentOnTheFirstBodyRead) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.ContentLength > 100) {
      w.WriteHeader(413);
      (void)w.Write("too large");
      return;
    }
    (void)w.Write("got " + readAll(r));
  });
  RawConn c(port_);
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  Reply interim = c.ReadReply();
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.Send("hello"));
  Reply final = c.ReadReply();
  EXPECT_EQ(final.status, 200);
  EXPECT_EQ(final.body, "got hello");
  EXPECT_FALSE(final.header.Has("Connection"));

  // A refusal before any read goes out at once, without 100 Continue, and
  // ends the connection since the body never came.
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
  Reply refused = c.ReadReply();
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "too large");
  EXPECT_EQ(refused.header.Get("Connection"), "close");
  EXPECT_TRUE(c.EndsWithin(2s));
}

TEST_F(ServerTest, UnreadBodyIsNeverTakenForTheNextRequest) {
  std::mutex mu;
  std::vector<std::string> paths;
  Start([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      paths.push_back(r.Path);
    }
    w.WriteHeader(413);
    (void)w.Write("refused");
  });
  // The body looks like a request of its own; reading it as one would let a
  // client smuggle requests past the handler.
  std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                     std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled));
  Reply r = c.ReadReply();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header.Get("Connection"), "close");
  EXPECT_EQ(c.ReadToEnd(), "");
  std::lock_guard lock(mu);
  EXPECT_EQ(paths, std::vector<std::string>{"/upload"});
}

TEST_F(ServerTest, EarlyReplyReachesAClientThatIsStillSending) {
  Start([](ResponseWriter& w, Request&) {
    w.WriteHeader(413);
    (void)w.Write("refused");
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 104857600\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::string chunk(64 * 1024, 'b');
    while (!stop && c.Send(chunk)) {
    }
  });
  Reply r = c.ReadReply();
  stop = true;
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "refused");
  EXPECT_TRUE(c.EndsWithin(3s));
  sender.join();
}

TEST_F(ServerTest, HandlerReadDeadlineSlidesWithEachRead) {
  Start([](ResponseWriter& w, Request& r) {
    std::vector<uint8_t> buf(32 * 1024);
    size_t total = 0;
    for (;;) {
      EXPECT_FALSE(r.SetReadDeadline(Clock::now() + 400ms));
      auto n = r.ReadBody(buf);
      if (!n) {
        w.WriteHeader(400);
        (void)w.Write(n.error().Is(kTimeout) ? "idle after " + std::to_string(total)
                                             : n.error().text());
        return;
      }
      if (*n == 0) break;
      total += *n;
    }
    (void)w.Write(std::to_string(total));
  });
  struct Case {
    std::string name;
    int pieces;
    std::chrono::milliseconds gap;
    int status;
    std::string body;
  };
  // Eight bytes 100 ms apart take twice the idle limit, yet never pause for a
  // whole one; a single long pause does.
  const Case cases[] = {{"steady trickle", 8, 100ms, 200, "8"},
                        {"stall", 2, 1000ms, 400, "idle after 1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.pieces) + "\r\n\r\n"));
    std::thread sender([&] {
      for (int i = 0; i < c.pieces; ++i) {
        if (i > 0) std::this_thread::sleep_for(c.gap);
        if (!conn.Send("x")) return;
      }
    });
    Reply r = conn.ReadReply();
    sender.join();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(ServerTest, BrokenBodyEndsTheRequestContext) {
  base::Signal done;
  std::atomic<bool> cancelled{false};
  std::string error;
  Start([&](ResponseWriter& w, Request& r) {
    std::vector<uint8_t> buf(1024);
    base::Result<size_t> n;
    while ((n = r.ReadBody(buf)) && *n > 0) {
    }
    error = n ? "" : n.error().text();
    cancelled = r.Context.Done();
    (void)w.Write("x");
    done.Raise();
  });
  {
    RawConn c(port_);
    ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nonly this"));
  }
  ASSERT_TRUE(done.Take(base::Context::WithTimeout(base::Context::Background(), 5s).ctx));
  EXPECT_EQ(error, "unexpected EOF");
  EXPECT_TRUE(cancelled);
}

TEST_F(ServerTest, RepliesAreFramedByTheirSize) {
  const std::string big = pattern(10000);
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/small") {
      w.Header().Set("Content-Type", "text/plain");
      (void)w.Write("hello");
    } else if (r.Path == "/big") {
      for (size_t i = 0; i < big.size(); i += 1000)
        (void)w.Write(std::string_view(big).substr(i, 1000));
    } else if (r.Path == "/declared") {
      w.Header().Set("Content-Length", std::to_string(big.size()));
      (void)w.Write(big);
      EXPECT_EQ(w.Write("more").text(), "http: wrote more than the declared Content-Length");
    } else if (r.Path == "/empty") {
      w.WriteHeader(204);
      EXPECT_TRUE(w.Write("x"));
    } else if (r.Path == "/text") {
      WriteError(w, 404, "Not found");
    }
  });
  Client client;
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 5s).ctx;
  struct Case {
    std::string method, path;
    int status;
    std::string body, contentLength, transferEncoding;
  };
  const Case cases[] = {
      {"GET", "/small", 200, "hello", "5", ""}, {"HEAD", "/small", 200, "", "5", ""},
      {"GET", "/big", 200, big, "", "chunked"}, {"GET", "/declared", 200, big, "10000", ""},
      {"GET", "/empty", 204, "", "", ""},       {"GET", "/text", 404, "Not found\n", "10", ""},
      {"GET", "/nothing", 200, "", "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ClientRequest req;
    req.Method = c.method;
    req.URL = url(c.path);
    auto resp = client.Do(ctx, req);
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->Status, c.status);
    EXPECT_TRUE(resp->Body == c.body);
    EXPECT_EQ(resp->Header.Get("Content-Length"), c.contentLength);
    EXPECT_EQ(resp->Header.Get("Transfer-Encoding"), c.transferEncoding);
  }
}

TEST_F(ServerTest, HandlerExceptionAnswers500AndTheServerCarriesOn) {
  Start([](ResponseWriter& w, Request& r) {
    if (r.Path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("ok");
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply r = c.ReadReply();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(c.EndsWithin(2s));
  RawConn next(port_);
  ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(next.ReadReply().body, "ok");
}

TEST_F(ServerTest, ShutdownDrainsRequestsInFlightAndClosesIdleConnections) {
  base::Signal entered, release;
  Start([&](ResponseWriter& w, Request& r) {
    if (r.Path == "/slow") {
      entered.Raise();
      release.Take(base::Context::WithTimeout(base::Context::Background(), 10s).ctx);
    }
    (void)w.Write("done " + r.Path);
  });
  RawConn idle(port_);
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(idle.ReadReply().status, 200);
  RawConn busy(port_);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(entered.Take(base::Context::WithTimeout(base::Context::Background(), 5s).ctx));

  std::atomic<bool> returned{false};
  base::Error shutdownErr;
  std::thread shutdown([&] {
    shutdownErr =
        server_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 10s).ctx);
    returned = true;
  });
  EXPECT_TRUE(idle.EndsWithin(2s));
  // Serving has ended and the listener is gone.
  serving_.join();
  EXPECT_TRUE(served_.Is(kServerClosed)) << served_;
  EXPECT_FALSE(RawConn(port_).Connected());
  EXPECT_FALSE(returned.load());

  release.Raise();
  Reply r = busy.ReadReply();
  EXPECT_EQ(r.body, "done /slow");
  EXPECT_EQ(r.header.Get("Connection"), "close");
  EXPECT_TRUE(busy.EndsWithin(2s));
  shutdown.join();
  EXPECT_FALSE(shutdownErr) << shutdownErr;
  EXPECT_TRUE(server_->Serve(std::move(ListenTCP("127.0.0.1:0").value())).Is(kServerClosed));
  server_.reset();
}

TEST_F(ServerTest, ShutdownForceClosesWhatOutlivesItsContext) {
  base::Signal entered;
  std::atomic<bool> handlerSawEnd{false};
  Start([&](ResponseWriter& w, Request& r) {
    entered.Raise();
    r.Context.WaitFor(10s);
    handlerSawEnd = r.Context.Err().Is(base::kCanceled);
    (void)w.Write("late");
  });
  RawConn busy(port_);
  ASSERT_TRUE(busy.Send("GET /hang HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(entered.Take(base::Context::WithTimeout(base::Context::Background(), 5s).ctx));

  auto start = Clock::now();
  base::Error err =
      server_->Shutdown(base::Context::WithTimeout(base::Context::Background(), 300ms).ctx);
  EXPECT_TRUE(err.Is(base::kDeadlineExceeded)) << err;
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(busy.ReadToEnd(), "");
  serving_.join();
  server_.reset();  // waits for the handler
  EXPECT_TRUE(handlerSawEnd);
}

}  // namespace
}  // namespace inkrelay::net
