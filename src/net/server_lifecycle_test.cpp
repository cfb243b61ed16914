#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "net/server.h"
#include "net/server_test_support.h"

namespace inkrelay::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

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

TEST_F(ServerTest, SlowAndSilentConnectionsHoldNoWorker) {
  ServerOptions options;
  options.MaxConnections = 2;
  Start([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, options);

  auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  auto fdsBefore = openFds();
  // Far more connections than workers: half send nothing, half trickle a
  // header that never ends.
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(flood.back()->Connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(flood.back()->Send("GET / HTTP/1.1\r\nHost: h\r\nX-Slow: "));
    }
  }
  // Each waiting connection costs the server one descriptor (the client's end
  // is the other); a wake-up descriptor per connection would halve the room.
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(openFds() - fdsBefore, 2 * 100 + 20);
  // A client with a whole request is served at once, again and again, while
  // the trickle goes on.
  auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    for (size_t j = 1; j < flood.size(); j += 2) ASSERT_TRUE(flood[j]->Send("a"));
    RawConn client(port_);
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(client.ReadReply().body, "ok");
  }
  EXPECT_LT(Clock::now() - start, 3s);
  // Nobody was pushed out to make room.
  for (auto& c : flood) EXPECT_FALSE(c->EndsWithin(1ms));
}

TEST_F(ServerTest, AtTheWaitingCapTheBusiestPeerMakesRoomAndQueuedRequestsAreKept) {
  ServerOptions options;
  options.MaxConnections = 1;
  options.MaxWaitingConnections = 4;
  std::vector<std::string> log;
  std::mutex logMu;
  options.ErrorLog = [&](std::string_view line) {
    std::lock_guard lock(logMu);
    log.emplace_back(line);
  };
  base::Signal entered;
  auto release = base::Context::WithTimeout(base::Context::Background(), 10s);
  Start(
      [&](ResponseWriter& w, Request& r) {
        if (r.Path == "/slow") {
          entered.Raise();
          release.ctx.Wait();
        }
        (void)w.Write("ok " + r.Path);
      },
      options);

  // One address floods the waiting room: each newcomer displaces its oldest
  // connection.
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 6; ++i) {
    flood.push_back(std::make_unique<RawConn>(port_, "127.0.0.1"));
    ASSERT_TRUE(flood.back()->Connected());
    if (i == 3) {
      ASSERT_TRUE(flood.back()->Send("GET / HTTP/1.1\r\n"));  // a partial header
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(flood[0]->EndsWithin(2s));
  EXPECT_TRUE(flood[1]->EndsWithin(2s));
  // Another address gets in at that address's expense, and is served; the
  // connection that has sent nothing goes before the one with a partial header.
  {
    RawConn phone(port_, "127.0.0.2");
    ASSERT_TRUE(phone.Send("GET /phone HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(phone.ReadReply().body, "ok /phone");
  }
  EXPECT_TRUE(flood[2]->EndsWithin(2s));
  EXPECT_FALSE(flood[3]->EndsWithin(50ms));
  flood.clear();

  // Whole requests waiting for the busy worker are never displaced: with the
  // room full of them, a newcomer is refused.
  RawConn busy(port_);
  ASSERT_TRUE(busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(entered.Take(base::Context::WithTimeout(base::Context::Background(), 5s).ctx));
  std::vector<std::unique_ptr<RawConn>> queued;
  for (int i = 0; i < 4; ++i) {
    queued.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(queued.back()->Send("GET /queued HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  std::this_thread::sleep_for(100ms);
  RawConn refused(port_);
  EXPECT_TRUE(refused.EndsWithin(2s));
  release.cancel();
  EXPECT_EQ(busy.ReadReply().body, "ok /slow");
  for (auto& c : queued) EXPECT_EQ(c->ReadReply().body, "ok /queued");
  std::lock_guard lock(logMu);
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log.back(), HasSubstr("http: refused connection from 127.0.0.1:"));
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
