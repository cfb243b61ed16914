#include "net/listener.h"
#include "net/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

namespace inkrelay::net {

using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr int kBacklog = 128;
// Requested per connection; the kernel doubles it for its own bookkeeping.
constexpr int kReceiveBufferBytes = 256 * 1024;

std::string formatAddress(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return JoinHostPort(text, ntohs(v4->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return JoinHostPort(text, ntohs(v6->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    std::string path(un->sun_path, strnlen(un->sun_path, sizeof un->sun_path));
    return path.empty() ? "@" : path;
  }
  return "?";
}

// Splits "host:port", "[v6]:port" or ":port".
bool splitHostPort(std::string_view address, std::string& host, uint16_t& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  std::string_view p = address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  if (p.empty()) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (ec != std::errc() || end != p.data() + p.size() || value > 65535) return false;
  host = std::string(h);
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(std::move(other.address_)),
      port_(other.port_),
      fs_(std::exchange(other.fs_, nullptr)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    port_ = other.port_;
    fs_ = std::exchange(other.fs_, nullptr);
  }
  return *this;
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  // The file would otherwise block the next listen on the same path.
  if (fs_ != nullptr) (void)fs_->Unlink(address_);
}

Result<Accepted> Listener::Accept(int stopFd, platform::Clock& clock) {
  for (;;) {
    if (fd_ < 0) return Fail(kConnectionClosed);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(base::ErrnoError("poll", errno));
    }
    if (fds[1].revents != 0) return Fail(kConnectionClosed);
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
    if (fd < 0) {
      // The peer gave up between poll and accept, or another waiter took it.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EWOULDBLOCK) {
        continue;
      }
      return Fail(base::ErrnoError("accept", errno));
    }
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    std::string localAddr = address_;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        fs_ == nullptr) {
      localAddr = formatAddress(local);
    }
    if (fs_ == nullptr) {
      int one = 1;
      // Replies go out in few writes; waiting for more data would only add latency.
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    auto sock = DeadlineSocket::Adopt(fd, clock);
    if (!sock) return Fail(sock.error());
    return Accepted{std::move(*sock), formatAddress(peer), std::move(localAddr)};
  }
}

Result<Listener> ListenTCP(std::string_view address) {
  std::string label = "listen tcp " + std::string(address);
  std::string host;
  uint16_t port = 0;
  if (!splitHostPort(address, host, port)) {
    return Fail(Error::Text(label + ": address must be host:port"));
  }
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!IPSockAddr(host, port, ss, len)) {
    return Fail(Error::Text(label + ": host is not an IP address"));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::Wrap(label, base::ErrnoError("socket", errno)));
  int one = 1;
  // A restarted receiver must get its port back while old connections linger in TIME_WAIT.
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A fixed receive buffer, inherited by every accepted connection. Left to
  // autotuning, a fast sender parks megabytes per connection in kernel memory,
  // which the device cannot spare, and bytes that wait that long have left
  // the CPU cache by the time an upload reads them. This size still covers
  // the bandwidth-delay product of any home Wi-Fi. Refused, it costs only speed.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
  Error err;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    err = base::ErrnoError("bind", errno);
  } else if (::listen(fd, kBacklog) < 0) {
    err = base::ErrnoError("listen", errno);
  } else {
    socklen_t boundLen = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &boundLen) < 0) {
      err = base::ErrnoError("getsockname", errno);
    }
  }
  if (err) {
    ::close(fd);
    return Fail(Error::Wrap(label, err));
  }
  uint16_t bound = ntohs(ss.ss_family == AF_INET
                             ? reinterpret_cast<const sockaddr_in*>(&ss)->sin_port
                             : reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return Listener(fd, formatAddress(ss), bound, nullptr);
}

Result<Listener> ListenUnix(const std::string& path, platform::FileSystem& fs) {
  std::string label = "listen unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Error::Text(label + ": invalid socket path length"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::Wrap(label, base::ErrnoError("socket", errno)));
  Error err;
  bool bound = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    err = base::ErrnoError("bind", errno);
  } else {
    bound = true;
    if (::listen(fd, kBacklog) < 0) err = base::ErrnoError("listen", errno);
  }
  if (err) {
    ::close(fd);
    if (bound) (void)fs.Unlink(path);
    return Fail(Error::Wrap(label, err));
  }
  return Listener(fd, path, 0, &fs);
}

}  // namespace inkrelay::net
