#include "net/socket.h"
#include "net/sockaddr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

namespace inkrelay::net {

using base::Error;
using base::Fail;
using base::Result;

// The wake-up descriptor is made when a thread first waits on the socket: a
// connection that only sits in the server's header reader, which polls the
// socket itself, then holds one descriptor instead of two.
struct DeadlineSocket::Wake {
  ~Wake() {
    if (int f = fd.load(); f >= 0) ::close(f);
  }
  // Makes a waiter look at the time again; it stays connected.
  void Tick() {
    if (int f = fd.load(); f >= 0) {
      // As in Raise: a full counter is readable anyway.
      (void)::eventfd_write(f, 1);
    }
  }
  void Raise() {
    // The flag goes first: a waiter that made its descriptor after this load
    // sees the flag before it polls.
    interrupted.store(true);
    if (int f = fd.load(); f >= 0) {
      // The counter cannot overflow in practice; a failed write leaves the flag set.
      (void)::eventfd_write(f, 1);
    }
  }
  // The eventfd, readable for good once raised; -1 with errno set when it cannot be made.
  int Get() {
    std::call_once(made, [this] {
      int f = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (f < 0) error = errno;
      fd.store(f);
    });
    if (fd.load() < 0) errno = error;
    return fd.load();
  }
  std::atomic<int> fd{-1};
  std::once_flag made;
  int error = 0;
  std::atomic<bool> interrupted{false};
};

Result<std::unique_ptr<DeadlineSocket>> DeadlineSocket::Adopt(int fd, platform::Clock& clock) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    int err = errno;
    ::close(fd);
    return Fail(base::ErrnoError("set non-blocking", err));
  }
  return std::unique_ptr<DeadlineSocket>(new DeadlineSocket(fd, clock, std::make_shared<Wake>()));
}

DeadlineSocket::~DeadlineSocket() { ::close(fd_); }

std::function<void()> DeadlineSocket::Interrupter() {
  return [wake = wake_] { wake->Raise(); };
}

void DeadlineSocket::Interrupt() { wake_->Raise(); }

TimePoint ContextDeadline(const base::Context& ctx, platform::Clock& clock) {
  auto left = ctx.Remaining();
  return left ? clock.Steady() + *left : kNoDeadline;
}

void DeadlineSocket::SetDeadlinesFrom(const base::Context& ctx) {
  TimePoint deadline = ContextDeadline(ctx, clock_);
  readDeadline_ = deadline;
  writeDeadline_ = deadline;
}

bool DeadlineSocket::Interrupted() const { return wake_->interrupted.load(); }

void DeadlineSocket::ShutdownWrite() {
  // Only fails on a socket that is already disconnected, where there is nothing to end.
  (void)::shutdown(fd_, SHUT_WR);
}

Error DeadlineSocket::waitFor(short events, TimePoint deadline) {
  int wake = wake_->Get();
  if (wake < 0) return base::ErrnoError("eventfd", errno);
  // Registered before the time is read, so that no step goes unnoticed.
  std::optional<platform::StepListener> steps;
  if (deadline != kNoDeadline) steps.emplace(clock_, [w = wake_] { w->Tick(); });
  for (;;) {
    if (Interrupted()) return kConnectionClosed;
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - clock_.Steady();
      if (left <= std::chrono::nanoseconds::zero()) return kTimeout;
      // Round up so that the poll never wakes just before the deadline and spins.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 2, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::ErrnoError("poll", errno);
    }
    if (fds[1].revents != 0) {
      if (Interrupted()) return kConnectionClosed;
      // A step of the clock: take the count, then look at the time again.
      uint64_t count;
      (void)!::read(wake, &count, sizeof count);
      continue;
    }
    // Errors and hang-ups count as ready: the next call reports them.
    if (fds[0].revents != 0) return {};
  }
}

Error DeadlineSocket::WaitReadable(TimePoint deadline) { return waitFor(POLLIN, deadline); }

Result<size_t> DeadlineSocket::ReadSome(std::span<uint8_t> buf) {
  for (;;) {
    if (Interrupted()) return Fail(kConnectionClosed);
    if (passed(readDeadline_)) return Fail(kTimeout);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(base::ErrnoError("read", errno));
    if (Error err = waitFor(POLLIN, readDeadline_)) return Fail(err);
  }
}

Result<size_t> DeadlineSocket::WriteSome(std::span<const iovec> parts) {
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(parts.data());
  msg.msg_iovlen = std::min<size_t>(parts.size(), IOV_MAX);
  for (;;) {
    if (Interrupted()) return Fail(kConnectionClosed);
    if (passed(writeDeadline_)) return Fail(kTimeout);
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill the process.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(base::ErrnoError("write", errno));
    if (Error err = waitFor(POLLOUT, writeDeadline_)) return Fail(err);
  }
}

Error DeadlineSocket::FinishConnect(TimePoint deadline) {
  if (Error err = waitFor(POLLOUT, deadline)) return err;
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) soErr = errno;
  return soErr == 0 ? Error() : base::ErrnoError("connect", soErr);
}

Error WriteAll(Stream& stream, std::span<const iovec> parts) {
  // A private copy, because partial writes advance the first part in place.
  std::vector<iovec> rest(parts.begin(), parts.end());
  size_t first = 0;
  while (first < rest.size()) {
    if (rest[first].iov_len == 0) {
      ++first;
      continue;
    }
    auto n = stream.WriteSome(std::span<const iovec>(rest).subspan(first));
    if (!n) return n.error();
    size_t left = *n;
    while (left > 0 && first < rest.size()) {
      size_t take = std::min(left, rest[first].iov_len);
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + take;
      rest[first].iov_len -= take;
      left -= take;
      if (rest[first].iov_len == 0) ++first;
    }
  }
  return {};
}

Error WriteAll(Stream& stream, std::string_view bytes) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  return WriteAll(stream, std::span<const iovec>(&part, 1));
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// Connects a fresh non-blocking socket within the context: the deadline bounds
// the wait and a cancellation interrupts it.
Result<std::unique_ptr<DeadlineSocket>> connectWithin(const base::Context& ctx,
                                                      platform::Clock& clock, int family,
                                                      const sockaddr* addr, socklen_t len) {
  if (Error err = ctx.Err()) return Fail(err);
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(base::ErrnoError("socket", errno));
  auto sock = DeadlineSocket::Adopt(fd, clock);
  if (!sock) return sock;
  uint64_t id = ctx.OnCancel((*sock)->Interrupter());
  Error err;
  if (::connect((*sock)->NativeHandle(), addr, len) < 0) {
    if (errno == EINPROGRESS) {
      err = (*sock)->FinishConnect(ContextDeadline(ctx, clock));
    } else {
      err = base::ErrnoError("connect", errno);
    }
  }
  ctx.RemoveCallback(id);
  if (err) {
    if (Error ctxErr = ctx.Err()) return Fail(ctxErr);
    return Fail(err);
  }
  return sock;
}

}  // namespace

Result<std::unique_ptr<DeadlineSocket>> DialTCP(const base::Context& ctx, platform::Clock& clock,
                                                std::string_view ip, uint16_t port) {
  std::string host(ip);
  std::string label = "dial tcp " + JoinHostPort(host, port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!IPSockAddr(host, port, ss, len)) {
    return Fail(Error::Text(label + ": host is not an IP address"));
  }
  auto sock = connectWithin(ctx, clock, ss.ss_family, reinterpret_cast<sockaddr*>(&ss), len);
  if (!sock) return Fail(Error::Wrap(label, sock.error()));
  int one = 1;
  // Replies go out in few writes; waiting for more data would only add latency.
  (void)::setsockopt((*sock)->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

Result<std::unique_ptr<DeadlineSocket>> DialUnix(const base::Context& ctx, platform::Clock& clock,
                                                 const std::string& path) {
  std::string label = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(Error::Text(label + ": invalid socket path length"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto sock = connectWithin(ctx, clock, AF_UNIX, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (!sock) return Fail(Error::Wrap(label, sock.error()));
  return sock;
}

}  // namespace inkrelay::net
