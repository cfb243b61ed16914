#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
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
