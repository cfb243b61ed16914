#pragma once

// A raw HTTP/1.1 client for tests on loopback: it sends exactly the bytes it is
// given, so a test can stall a body, cut it short or lie about its length.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace inkrelay::testsupport {

class HttpConn {
 public:
  explicit HttpConn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~HttpConn() { ::close(fd_); }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  bool Connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Ends the request stream, as a client that has nothing more to send.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // One response with a Content-Length body (or what came before the peer
  // closed); nullopt when nothing came in time.
  std::optional<std::string> ReadResponse(
      std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = contentLength(buffer_.substr(0, end + 2));
        if (buffer_.size() >= end + 4 + length) {
          std::string response = buffer_.substr(0, end + 4 + length);
          buffer_.erase(0, end + 4 + length);
          return response;
        }
      }
      if (!fill(deadline)) {
        if (buffer_.empty()) return std::nullopt;
        return std::exchange(buffer_, {});
      }
    }
  }
  // True when the server closes the connection before the time is up.
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (fill(deadline)) buffer_.clear();
    return closed_;
  }

 private:
  static size_t contentLength(const std::string& head) {
    size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return 0;
    return std::stoul(head.substr(at + 18));
  }
  bool fill(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

// The parts of a response.
inline int StatusOf(const std::string& response) {
  return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0;
}
inline std::string BodyOf(const std::string& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}
inline bool HasHeader(const std::string& response, std::string_view line) {
  return response.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}
inline base::OrderedJson JsonOf(const std::string& response) {
  return base::OrderedJson::parse(BodyOf(response), nullptr, false);
}

// A POST with a declared length and the given body bytes, which may differ.
inline std::string PostRequest(const std::string& target, std::string_view body,
                               int64_t contentLength) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: kobo\r\nContent-Type: application/octet-stream\r\n" +
         "Content-Length: " + std::to_string(contentLength) + "\r\n\r\n" + std::string(body);
}

// One POST on a fresh connection; the response, or "" when none came.
inline std::string Post(uint16_t port, const std::string& target, std::string_view body = {}) {
  HttpConn conn(port);
  if (!conn.Send(PostRequest(target, body, static_cast<int64_t>(body.size())))) return "";
  return conn.ReadResponse().value_or("");
}

}  // namespace inkrelay::testsupport
