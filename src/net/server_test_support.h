#pragma once

// The pieces the server tests share: a raw-socket client and a fixture that
// serves a handler on a loopback port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "platform/clock.h"
#include "testsupport/fake_clock.h"

namespace inkrelay::net {

struct Reply {
  int status = 0;  // 0: the connection ended before a whole reply
  Headers header;
  std::string body;
};

// A blocking test client that speaks raw bytes, so requests can be malformed,
// trickled or abandoned at will.
class RawConn {
 public:
  // `from` is the loopback address to connect from, so a test can play
  // several peers.
  explicit RawConn(uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in b{};
      b.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &b.sin_addr);
      (void)::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    setReceiveTimeout(std::chrono::seconds(5));  // no test waits forever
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

inline std::string readAll(Request& r, size_t* largestRead = nullptr) {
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
inline std::string pattern(size_t n) {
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
    server_ = std::make_unique<Server>(*clock_, std::move(handler), std::move(options));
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

  platform::LinuxClock realClock_;
  testsupport::FakeClock fakeClock_;
  // The server's clock: real unless a test points it at fakeClock_ before Start.
  platform::Clock* clock_ = &realClock_;
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Error served_;
};

}  // namespace inkrelay::net
