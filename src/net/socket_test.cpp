/*
 * Tests the deadline-bound socket wrapper and the listeners against real kernel objects. A UNIX
 * socketpair stands in for a connection: one end is wrapped in a DeadlineSocket, and the other is
 * written and shut down with plain system calls. The socket tests check that read and write
 * deadlines end a blocked call with kTimeout without spoiling the connection, and that deadlines
 * follow whichever clock the socket was adopted with. They also check that an interrupter closes
 * the socket for good. The listener tests check port zero, error texts, stopping Accept through an
 * eventfd, and the lifetime of a UNIX socket file.
 */
#include "net/socket.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/listener.h"
#include "testsupport/fake_clock.h"

namespace inkrelay::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Shared by tests that need real time and real files; the fake clock test passes its own clock.
platform::LinuxClock realClock;
platform::LinuxFileSystem realFS;

// A connected pair: ours wrapped in a DeadlineSocket, the peer a plain descriptor.
struct Pair {
  // The clock given here is the one the wrapped socket measures its deadlines against.
  explicit Pair(platform::Clock& clock = realClock) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    sock = std::move(DeadlineSocket::Adopt(fds[0], clock).value());
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
  std::unique_ptr<DeadlineSocket> sock;
  int peer;
};

TEST(DeadlineSocketTest, ReadDeadlineExpiresAndANewOneResumes) {
  Pair p;
  uint8_t buf[16];
  auto start = Clock::now();
  p.sock->SetReadDeadline(start + 150ms);
  auto r = p.sock->ReadSome(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTimeout)) << r.error();
  // The lower bound shows the call waited out the deadline; the upper one shows it did not block
  // far beyond it.
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_LT(Clock::now() - start, 2s);

  // The connection survives a time-out: data sent later is read under a new deadline.
  ASSERT_EQ(::write(p.peer, "abc", 3), 3);
  p.sock->SetReadDeadline(Clock::now() + 2s);
  r = p.sock->ReadSome(buf);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "abc");

  ::shutdown(p.peer, SHUT_WR);
  // With the peer's write side shut, a read without a deadline returns 0 at once, the end of
  // stream.
  p.sock->SetReadDeadline(kNoDeadline);
  EXPECT_EQ(p.sock->ReadSome(buf).value(), 0u);
}

TEST(DeadlineSocketTest, DeadlinesRunOnTheSocketsClock) {
  testsupport::FakeClock clock;
  Pair p(clock);
  p.sock->SetReadDeadline(clock.Steady() + 10s);
  std::atomic<bool> done = false;
  base::Error err;
  std::thread reader([&] {
    uint8_t buf[16];
    auto r = p.sock->ReadSome(buf);
    err = r ? base::Error() : r.error();
    done = true;
  });
  // Real time does not end the wait; a step of the clock short of the deadline neither.
  std::this_thread::sleep_for(50ms);
  // Nine seconds of fake time leave one second short of the ten-second deadline, so the reader
  // must still be blocked.
  clock.Advance(9s);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  // The step past it does, at once.
  auto start = Clock::now();
  clock.Advance(1s);
  reader.join();
  EXPECT_TRUE(err.Is(kTimeout)) << err;
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(DeadlineSocketTest, WriteDeadlineEndsAWriteThePeerNeverTakes) {
  Pair p;
  std::string chunk(64 * 1024, 'x');
  iovec part{chunk.data(), chunk.size()};
  p.sock->SetWriteDeadline(Clock::now() + 200ms);
  base::Error err;
  // The peer never reads, so the socket buffer fills and a later write blocks until the deadline;
  // the 1000-chunk cap keeps the loop finite.
  for (int i = 0; i < 1000 && !err; ++i) {
    auto n = p.sock->WriteSome(std::span<const iovec>(&part, 1));
    if (!n) err = n.error();
  }
  EXPECT_TRUE(err.Is(kTimeout)) << err;
}

TEST(DeadlineSocketTest, InterruptWakesABlockedReadAndOutlivesTheSocket) {
  Pair p;
  auto interrupt = p.sock->Interrupter();
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    interrupt();
  });
  uint8_t buf[16];
  auto r = p.sock->ReadSome(buf);
  waker.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kConnectionClosed)) << r.error();
  // Later operations fail at once, even with data waiting.
  ASSERT_EQ(::write(p.peer, "x", 1), 1);
  EXPECT_TRUE(p.sock->ReadSome(buf).error().Is(kConnectionClosed));
  EXPECT_TRUE(WriteAll(*p.sock, "y").Is(kConnectionClosed));
  p.sock.reset();
  // The interrupter stays callable after the socket it belongs to is destroyed.
  interrupt();
}

TEST(ListenerTest, TcpPortZeroAndAddressErrors) {
  // Port 0 lets the kernel choose a free port, which Port then reports.
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error();
  EXPECT_NE(l->Port(), 0);
  EXPECT_EQ(l->Address(), "127.0.0.1:" + std::to_string(l->Port()));

  auto taken = ListenTCP(l->Address());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "listen tcp " + l->Address() + ": bind: address already in use");
  EXPECT_EQ(ListenTCP("nonsense").error().text(), "listen tcp nonsense: address must be host:port");
  EXPECT_EQ(ListenTCP("example.org:80").error().text(),
            "listen tcp example.org:80: host is not an IP address");
}

TEST(ListenerTest, AcceptStopsWhenTheStopDescriptorFires) {
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  int stop = ::eventfd(0, EFD_CLOEXEC);
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    uint64_t one = 1;
    // Writing the 8-byte count makes the eventfd readable, which Accept takes as the signal to
    // stop.
    EXPECT_EQ(::write(stop, &one, sizeof one), 8);
  });
  auto a = l->Accept(stop, realClock);
  stopper.join();
  ::close(stop);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(kConnectionClosed));
}

TEST(ListenerTest, UnixSocketFileLivesWithTheListener) {
  char dir[] = "/tmp/inkrelay-net-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/s";
  {
    auto l = ListenUnix(path, realFS);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ(l->Address(), path);
    EXPECT_TRUE(l->IsUnix());
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    auto again = ListenUnix(path, realFS);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "listen unix " + path + ": bind: address already in use");
  }
  struct stat st {};
  // Once the listener is gone, its socket file is gone too, so lstat fails.
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  ::rmdir(dir);
}

}  // namespace
}  // namespace inkrelay::net
