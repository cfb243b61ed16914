#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/clock.h"

namespace inkrelay::net {

using TimePoint = std::chrono::steady_clock::time_point;
// The deadline that never comes: operations wait as long as it takes.
inline constexpr TimePoint kNoDeadline = TimePoint::max();
// The deadline d from now on the clock of the streams it is set on.
inline TimePoint DeadlineAfter(platform::Clock& clock, std::chrono::nanoseconds d) {
  return clock.Steady() + d;
}

// A read or write whose deadline passed. Callers recognise it after wrapping.
inline constexpr base::Sentinel kTimeout{"i/o timeout"};
// An operation on a stream that was interrupted or closed.
inline constexpr base::Sentinel kConnectionClosed{"use of closed network connection"};
// A chunked request body or reply whose chunk line (size and extensions) or
// trailer section runs past the few KiB the HTTP code holds while it waits for
// its end.
inline constexpr base::Sentinel kChunkHeadTooLong{"http: chunk line or trailer too long"};

// A byte stream with per-direction deadlines, the shape the HTTP code runs on.
// A dialer for another transport (TLS over a DeadlineSocket, say) implements it.
// One thread reads and writes; Interrupt may come from any thread.
class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte, waiting until the read deadline. Returns 0 at the
  // end of the stream. Fails with kTimeout, kConnectionClosed or the OS error.
  virtual base::Result<size_t> ReadSome(std::span<uint8_t> buf) = 0;
  // Writes at least one byte of the parts, in order, waiting until the write
  // deadline; returns the count written. Errors as ReadSome.
  virtual base::Result<size_t> WriteSome(std::span<const iovec> parts) = 0;

  // Deadlines apply to every later operation until changed; kNoDeadline
  // clears. They are instants of the stream's clock.
  virtual void SetReadDeadline(TimePoint deadline) = 0;
  virtual void SetWriteDeadline(TimePoint deadline) = 0;
  // Both deadlines become the moment ctx's deadline passes (none when it has
  // none), taken onto the stream's clock. A stream that never waits (one in
  // memory) may ignore it.
  virtual void SetDeadlinesFrom(const base::Context& /*ctx*/) {}

  // A function that wakes any operation in progress and fails every later one
  // with kConnectionClosed. It may be called from any thread, any number of
  // times, even after the stream is gone; it never blocks.
  virtual std::function<void()> Interrupter() = 0;
};

// Writes every byte of the parts, in order, or fails.
base::Error WriteAll(Stream& stream, std::span<const iovec> parts);
base::Error WriteAll(Stream& stream, std::string_view bytes);

// A connected stream socket (TCP or Unix-domain) in non-blocking mode. Before
// each read or write it polls the socket together with a private wake-up
// descriptor, for at most the time left to that direction's deadline, so a
// deadline or an Interrupt ends any wait. Socket-level receive time-outs cannot
// do this: synchronous Asio operations retry through them. Deadlines are
// reckoned on the socket's clock, and a wait looks again whenever that clock
// steps.
class DeadlineSocket final : public Stream {
 public:
  // Takes ownership of fd (closed on failure too) and makes it non-blocking.
  // The clock must outlive the socket.
  static base::Result<std::unique_ptr<DeadlineSocket>> Adopt(int fd, platform::Clock& clock);
  ~DeadlineSocket() override;
  DeadlineSocket(const DeadlineSocket&) = delete;
  DeadlineSocket& operator=(const DeadlineSocket&) = delete;

  base::Result<size_t> ReadSome(std::span<uint8_t> buf) override;
  base::Result<size_t> WriteSome(std::span<const iovec> parts) override;
  void SetReadDeadline(TimePoint deadline) override { readDeadline_ = deadline; }
  void SetWriteDeadline(TimePoint deadline) override { writeDeadline_ = deadline; }
  void SetDeadlinesFrom(const base::Context& ctx) override;
  std::function<void()> Interrupter() override;
  void Interrupt();

  // Waits until a read would not block (data, end of stream or an error is
  // pending) without reading; fails with kTimeout at the deadline.
  base::Error WaitReadable(TimePoint deadline);
  // Finishes a non-blocking connect: waits until the deadline for the outcome.
  base::Error FinishConnect(TimePoint deadline);
  // Sends end-of-stream to the peer while reads continue (a half close).
  void ShutdownWrite();
  bool Interrupted() const;
  int NativeHandle() const { return fd_; }

 private:
  struct Wake;
  DeadlineSocket(int fd, platform::Clock& clock, std::shared_ptr<Wake> wake)
      : fd_(fd), clock_(clock), wake_(std::move(wake)) {}
  base::Error waitFor(short events, TimePoint deadline);
  // Whether the deadline has passed on the socket's clock.
  bool passed(TimePoint deadline) const {
    return deadline != kNoDeadline && clock_.Steady() >= deadline;
  }

  const int fd_;
  platform::Clock& clock_;
  // Shared with the interrupters, which may outlive the socket.
  const std::shared_ptr<Wake> wake_;
  TimePoint readDeadline_ = kNoDeadline;
  TimePoint writeDeadline_ = kNoDeadline;
};

// Connects over TCP to an IP address (v4 or v6, no name lookup) within the
// context's deadline; cancelling the context aborts the attempt. The socket
// keeps its deadlines on the clock. Errors: "dial tcp <host:port>: <cause>",
// the cause being kTimeout, the context's error or the OS error.
base::Result<std::unique_ptr<DeadlineSocket>> DialTCP(const base::Context& ctx,
                                                      platform::Clock& clock, std::string_view ip,
                                                      uint16_t port);
// Connects to a Unix-domain stream socket: "dial unix <path>: <cause>".
base::Result<std::unique_ptr<DeadlineSocket>> DialUnix(const base::Context& ctx,
                                                       platform::Clock& clock,
                                                       const std::string& path);
// ctx's deadline on the clock, or kNoDeadline when it has none.
TimePoint ContextDeadline(const base::Context& ctx, platform::Clock& clock);

// "host:port", with IPv6 hosts in brackets ("[::1]:8181").
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace inkrelay::net
