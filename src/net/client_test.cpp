/*
 * Tests the HTTP client in two ways. The first is against a real Server listening on a Unix socket
 * in a temporary directory. The second is against CannedStream, an in-memory peer handed out by a
 * test Dialer, so that exact reply bytes can be fed in any split. The Unix fixture starts the
 * server on its own thread in SetUp, then closes and joins it in TearDown; its handler routes by
 * path to echo, sized-body, redirect and slow endpoints. A last test covers NewRequest and
 * ResponseRecorder.
 */
#include "net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/assert.hpp>
#include <filesystem>
#include <thread>

#include "net/recorder.h"
#include "net/server.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::StartsWith;

// Shared by every test. Dialers and the server keep a reference to the clock, and a
// namespace-scope object outlives them all.
platform::LinuxClock realClock;
platform::LinuxFileSystem realFS;

// Keeps only the context from the pair that WithTimeout returns.
base::Context within(std::chrono::nanoseconds d) {
  return base::Context::WithTimeout(base::Context::Background(), d).ctx;
}

// A server on a Unix socket in a fresh temporary directory, the way the
// control channel runs.
class UnixClientTest : public ::testing::Test {
 protected:
  // The socket is made owner-only before serving starts. The listener is moved into the serving
  // thread, which owns it from then on.
  void SetUp() override {
    path_ = dir_ + "/s";
    auto listener = ListenUnix(path_, realFS);
    ASSERT_TRUE(listener) << listener.error();
    ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
    server_ =
        std::make_unique<Server>(realClock, [](ResponseWriter& w, Request& r) { handle(w, r); });
    serving_ = std::thread(
        [this, l = std::move(*listener)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  // Close makes Serve return so the thread can be joined. This is skipped when SetUp stopped
  // before the server existed, and then no thread was started either.
  void TearDown() override {
    if (server_) {
      server_->Close();
      serving_.join();
      server_.reset();
    }
  }

  static void handle(ResponseWriter& w, Request& r) {
    // Reads the whole body in 4096-byte pieces, then writes method, Host, Authorization, remote
    // address and body separated by spaces. For a Unix-socket peer the POST test sees "@" as the
    // remote address.
    if (r.Path == "/echo") {
      std::string body;
      std::vector<uint8_t> buf(4096);
      for (auto n = r.ReadBody(buf); n && *n > 0; n = r.ReadBody(buf)) {
        body.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      (void)w.Write(r.Method + " " + r.Host + " " + r.Header.Get("Authorization") + " " +
                    r.RemoteAddr + " " + body);
    } else if (r.Path == "/bytes") {
      // Writes n 'z' bytes in writes of at most 1000. For n=4097 that is four writes of 1000 and
      // one of 97. With "declared", Content-Length is set before the first write; without it, the
      // framing is left to the server.
      size_t n = std::stoul(r.Query.Get("n"));
      if (r.Query.Has("declared")) w.Header().Set("Content-Length", std::to_string(n));
      for (size_t i = 0; i < n; i += 1000)
        (void)w.Write(std::string(std::min<size_t>(1000, n - i), 'z'));
    } else if (r.Path == "/redirect") {
      w.Header().Set("Location", "/elsewhere");
      w.WriteHeader(302);
    } else if (r.Path == "/slow") {
      // Waits up to 10s on the request context, far longer than any deadline used here, so the
      // client's own deadline or cancellation has to end the call.
      r.Context.WaitFor(10s);
    }
  }

  // Each call builds a fresh Client that dials the fixture's socket. maxBody defaults to 4096, the
  // limit the body cases are built around.
  Client unixClient(int64_t maxBody = 4096) const {
    ClientOptions options;
    options.Dial = UnixDialer(path_, realClock);
    options.MaxBodyBytes = maxBody;
    return Client(options);
  }

  // tmp_ is declared before dir_ so that it is constructed first, since dir_ is initialized from
  // it.
  testsupport::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  std::string path_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

// Checks that each trace callback fires once and in exchange order. It also checks that Host comes
// from the URL while the connection goes to the socket path.
TEST_F(UnixClientTest, PostsOverTheSocketAndTracesTheExchange) {
  std::vector<std::string> steps;
  ClientTrace trace;
  trace.ConnectionReady = [&] { steps.push_back("ready"); };
  trace.HeadersWritten = [&] { steps.push_back("headers"); };
  trace.RequestWritten = [&](const base::Error& err) {
    steps.push_back(err ? "write failed" : "written");
  };
  trace.FirstResponseByte = [&] { steps.push_back("first byte"); };
  ClientRequest req;
  req.Method = "POST";
  req.URL = "http://zrq-control/echo";
  req.Header.Set("Authorization", "Bearer abc");
  req.Body = "payload";
  req.Trace = &trace;
  auto resp = unixClient().Do(within(5s), req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "POST zrq-control Bearer abc @ payload");
  EXPECT_EQ(steps, (std::vector<std::string>{"ready", "headers", "written", "first byte"}));
}

TEST_F(UnixClientTest, ReplyBodyLimit) {
  struct Case {
    std::string query;
    bool fits;
  };
  // 4096 is exactly the limit and passes. One byte more fails whether the length is declared up
  // front or only found while reading, and 20000 fails the same way.
  const Case cases[] = {
      {"n=4096", true},           {"n=4097", false},  {"n=4096&declared", true},
      {"n=4097&declared", false}, {"n=20000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    ClientRequest req;
    req.URL = "http://zrq-control/bytes?" + c.query;
    auto resp = unixClient(4096).Do(within(5s), req);
    if (c.fits) {
      ASSERT_TRUE(resp) << resp.error();
      EXPECT_EQ(resp->Body.size(), 4096u);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(resp.error().Is(kBodyTooLarge)) << resp.error();
    }
  }
}

TEST_F(UnixClientTest, RedirectsAreReturnedAsTheyAre) {
  ClientRequest req;
  req.Method = "POST";
  req.URL = "http://zrq-control/redirect";
  // A 302 comes back as the response itself. Looking up "location" in lowercase shows that header
  // lookup ignores case.
  auto resp = unixClient().Do(within(5s), req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->Status, 302);
  EXPECT_EQ(resp->Header.Get("location"), "/elsewhere");
}

TEST_F(UnixClientTest, ContextBoundsTheExchange) {
  ClientRequest req;
  req.Method = "POST";
  req.URL = "http://zrq-control/slow";

  auto start = Clock::now();
  // The deadline must end the call well before /slow's 10s wait, which the 3s bound checks.
  auto late = unixClient().Do(within(200ms), req);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(base::kDeadlineExceeded)) << late.error();
  // The context's error replaces whatever the read reported, so the cause in the text is the
  // context's.
  EXPECT_EQ(late.error().text(), "Post \"http://zrq-control/slow\": context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 3s);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The cancel function is copied into the thread. Firing it after 100ms lands while Do is blocked
  // reading the reply.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = unixClient().Do(ctx, req);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(base::kCanceled)) << cancelled.error();
}

TEST_F(UnixClientTest, DialAndRequestErrors) {
  ClientOptions options;
  // Points the dialer at a path with no socket, so the connect fails and the dial error is wrapped
  // with the request label.
  options.Dial = UnixDialer(dir_ + "/missing", realClock);
  ClientRequest req;
  req.Method = "POST";
  req.URL = "http://zrq-control/echo";
  auto missing = Client(options).Do(within(5s), req);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("Post \"http://zrq-control/echo\": dial unix " +
                                                 dir_ + "/missing: connect: "));

  // Has no scheme, so URL parsing fails before any dial.
  req.URL = "zrq-control/echo";
  EXPECT_FALSE(unixClient().Do(within(5s), req));
  req.URL = "http://zrq-control/echo";
  // CR and LF in a header value are refused by renderRequest, so nothing is sent.
  req.Header.Set("X-Bad", "a\r\nInjected: 1");
  EXPECT_FALSE(unixClient().Do(within(5s), req));

  ClientRequest tls;
  tls.URL = "https://127.0.0.1:1/";
  // TCPDialer refuses https before trying to connect.
  EXPECT_FALSE(Client({.Dial = TCPDialer(realClock)}).Do(within(5s), tls));
  // A client without a way to connect fails rather than making one up.
  EXPECT_EQ(Client({}).Do(within(5s), tls).error().text(),
            "Get \"https://127.0.0.1:1/\": no dialer");
}

// A peer that answers every request with the same bytes, at most `piece`
// of them to a read.
class CannedStream final : public Stream {
 public:
  // piece caps how many bytes a single read returns; SIZE_MAX means as many as the buffer holds.
  explicit CannedStream(std::string reply, size_t piece = SIZE_MAX)
      : reply_(std::move(reply)), piece_(piece) {}
  base::Result<size_t> ReadSome(std::span<uint8_t> buf) override {
    // std::string::copy returns 0 once at_ reaches the end, so the peer then looks closed. at_
    // never passes the end, because it only grows by what was copied.
    size_t n = reply_.copy(reinterpret_cast<char*>(buf.data()), std::min(buf.size(), piece_), at_);
    at_ += n;
    return n;
  }
  base::Result<size_t> WriteSome(std::span<const iovec> parts) override {
    // Writes are accepted in full and discarded, so sending the request always succeeds.
    size_t n = 0;
    for (const iovec& part : parts) n += part.iov_len;
    return n;
  }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  std::function<void()> Interrupter() override {
    return [] {};
  }

 private:
  std::string reply_;
  size_t piece_;
  size_t at_ = 0;
};

TEST(ClientReplyTest, StatusCodesBelow100AreMalformed) {
  struct Case {
    std::string statusLine;
    int status;  // 0: refused as malformed
  };
  // Each status line gets the same two-byte body. 000 and 099 fail. 100 Continue followed by 000
  // shows the check also applies after an interim reply. 200 and 599 pass with the body intact.
  for (const Case& c : std::vector<Case>{{"HTTP/1.1 000 Zero", 0},
                                         {"HTTP/1.1 099 Low", 0},
                                         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 000 Zero", 0},
                                         {"HTTP/1.1 200 OK", 200},
                                         {"HTTP/1.1 599 High", 599}}) {
    std::string reply = c.statusLine + "\r\nContent-Length: 2\r\n\r\nok";
    ClientOptions options;
    options.Dial = [&](const base::Context&,
                       const DialTarget&) -> base::Result<std::unique_ptr<Stream>> {
      return std::make_unique<CannedStream>(reply);
    };
    ClientRequest req;
    req.URL = "http://127.0.0.1:9/";
    auto got = Client(options).Do(base::Context::Background(), req);
    if (c.status == 0) {
      ASSERT_FALSE(got) << c.statusLine;
      EXPECT_EQ(got.error().text(),
                "Get \"http://127.0.0.1:9/\": malformed HTTP response: bad status");
    } else {
      ASSERT_TRUE(got) << c.statusLine << ": " << got.error();
      EXPECT_EQ(got->Status, c.status);
      EXPECT_EQ(got->Body, "ok");
    }
  }
}

// A slow network splits a reply anywhere; every split reads as the whole.
// An empty chunked body read a byte at a time once stopped a debug build.
TEST(ClientReplyTest, RepliesSplitAnywhereReadTheSame) {
  struct Case {
    std::string reply, body;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
           {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 1\r\n\r\n", ""},
           {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok"},
           {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0;x=1\r\n\r\n", ""},
           {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
       }) {
    // Every piece size from 1 byte up to the whole reply is tried, so a boundary falls at each
    // position inside the head, the chunk lines and the trailers.
    for (size_t piece = 1; piece <= c.reply.size(); ++piece) {
      ClientOptions options;
      options.Dial = [&](const base::Context&,
                         const DialTarget&) -> base::Result<std::unique_ptr<Stream>> {
        return std::make_unique<CannedStream>(c.reply, piece);
      };
      ClientRequest req;
      req.URL = "http://127.0.0.1:9/";
      auto got = Client(options).Do(base::Context::Background(), req);
      ASSERT_TRUE(got) << c.reply << " in pieces of " << piece << ": " << got.error();
      EXPECT_EQ(got->Status, 200);
      EXPECT_EQ(got->Body, c.body) << c.reply << " in pieces of " << piece;
    }
  }
}

// A reply whose chunk line or trailer never ends fails at a few KiB instead
// of filling memory for as long as the peer sends.
TEST(ClientReplyTest, UnendingChunkLinesAndTrailersFail) {
  // Each body keeps going for about 16 KiB: a chunk size made of 1 followed by 16384 zeros, a
  // chunk extension that never ends, a trailer value that never ends, and a long run of short
  // trailer lines. Each one must fail with kChunkHeadTooLong.
  const std::string endless(16 * 1024, 'x');
  std::string trailerLines;
  while (trailerLines.size() < 16 * 1024) trailerLines += "X-Sum: 1\r\n";
  for (const std::string& body : {"1" + std::string(16 * 1024, '0'), "5;name=" + endless,
                                  "0\r\nX-Sum: " + endless, "0\r\n" + trailerLines}) {
    std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
    ClientOptions options;
    options.Dial = [&](const base::Context&,
                       const DialTarget&) -> base::Result<std::unique_ptr<Stream>> {
      return std::make_unique<CannedStream>(reply);
    };
    ClientRequest req;
    req.URL = "http://127.0.0.1:9/";
    auto got = Client(options).Do(base::Context::Background(), req);
    ASSERT_FALSE(got) << body.substr(0, 16);
    EXPECT_EQ(got.error().text(),
              "Get \"http://127.0.0.1:9/\": http: chunk line or trailer too long");
    EXPECT_TRUE(got.error().Is(kChunkHeadTooLong));
  }
}

#ifndef NDEBUG
// Passing over the parser's one false assertion leaves every other in force.
TEST(ClientReplyTest, OtherBoostAssertionsStillStop) {
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against what the
  // child writes to stderr.
  EXPECT_DEATH(BOOST_ASSERT(1 + 1 == 3), "Assertion `1 \\+ 1 == 3' failed");
}
#endif

TEST(RecorderTest, NewRequestAndRecorderStandInForTheServer) {
  // NewRequest decodes '+' in the query as a space and sets ContentLength from the body. With a
  // 3-byte buffer, the 4-byte body reads as 3, then 1, then 0 at the end.
  auto r = NewRequest("POST", "/api/upload?name=a+b.epub", "body");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Query.Get("name"), "a b.epub");
  EXPECT_EQ(r->ContentLength, 4);
  std::vector<uint8_t> buf(3);
  EXPECT_EQ(r->ReadBody(buf).value(), 3u);
  EXPECT_EQ(r->ReadBody(buf).value(), 1u);
  EXPECT_EQ(r->ReadBody(buf).value(), 0u);

  ResponseRecorder rec;
  // WriteError appends a newline to the message and sets the plain-text and nosniff headers.
  WriteError(rec, 404, "Not found");
  EXPECT_EQ(rec.Status, 404);
  EXPECT_EQ(rec.Body, "Not found\n");
  EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.HeaderMap.Get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace inkrelay::net
