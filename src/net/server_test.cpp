/*
 * Checks the server's per-request behaviour end to end. Each case starts it with a handler through
 * the fixture's Start, then speaks raw HTTP/1.1 over RawConn on port_, or goes through the
 * package's Client for reply framing. The cases cover keep-alive and pipelining, refusal of bad
 * headers before any handler runs, streamed bodies in both framings, Expect: 100-continue, early
 * replies, a sliding read deadline on the fake clock, context cancellation on a broken body, reply
 * framing, and handler exceptions.
 */
#include "net/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include "base/signal.h"
#include "net/client.h"
#include "net/server_test_support.h"

namespace inkrelay::net {
namespace {

using namespace std::chrono_literals;

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::mutex mu;
  // Guarded by mu: the handler runs on worker threads while the test body reads this at the end.
  std::vector<std::string> remotes;
  Start([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lock(mu);
      remotes.push_back(r.RemoteAddr);
    }
    // A handler that sets Connection: close makes the server end the connection after this reply,
    // which EndsWithin checks below.
    if (r.Path == "/bye") w.Header().Set("Connection", "close");
    std::string body = readAll(r);
    (void)w.Write(r.Method + " " + r.Path + " " + r.Query.Get("name") + " " +
                  r.Header.Get("x-test") + " " + std::to_string(r.ContentLength) + " " + body +
                  " " + r.Host + " " + r.LocalAddr);
  });
  RawConn c(port_);
  // The path decodes %20 to a space, and the repeated name parameter's first value, decoded from
  // its escapes, is what Query.Get returns.
  ASSERT_TRUE(c.Send("GET /a%20b?name=%E4%B8%AD&name=x HTTP/1.1\r\nHost: h\r\nX-Test: 1\r\n\r\n"));
  Reply first = c.ReadReply();
  EXPECT_EQ(first.status, 200);
  std::string local = "127.0.0.1:" + std::to_string(port_);
  // With no body, ContentLength is 0 and body is empty, hence the two spaces before the host.
  EXPECT_EQ(first.body, "GET /a b 中 1 0  h " + local);
  EXPECT_FALSE(first.header.Has("Connection"));
  EXPECT_TRUE(first.header.Has("Date"));

  // Two pipelined requests in one write, the first with a body.
  ASSERT_TRUE(c.Send(
      "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
      "POST /q HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"));
  // No X-Test header leaves an empty field, so three spaces. The chunked /q reports ContentLength
  // -1, as ParseRequestHead sets when there is no length but chunked coding.
  EXPECT_EQ(c.ReadReply().body, "POST /p   3 abc h " + local);
  EXPECT_EQ(c.ReadReply().body, "POST /q   -1 xy h " + local);

  // Either side may end the connection after a reply.
  ASSERT_TRUE(c.Send("GET /bye HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply last = c.ReadReply();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.header.Get("Connection"), "close");
  EXPECT_TRUE(c.EndsWithin(2s));
  RawConn other(port_);
  // A Connection: close from the client ends the connection just as one from the handler does.
  ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(other.ReadReply().header.Get("Connection"), "close");
  EXPECT_TRUE(other.EndsWithin(2s));

  std::lock_guard lock(mu);
  // Five requests: four on c (first, /p, /q, /bye) and one on other. So entries 0 and 3 share a
  // remote address and entry 4 does not.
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
  // Each maps to a check in ParseRequestHead or the parser: an over-long header gives 431, a
  // well-formed but unsupported version 505, a non-chunked coding 501, an unknown expectation 417,
  // and anything the parser or target check rejects 400.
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
    // Every refusal closes the connection, and its body begins with the status code and a space.
    EXPECT_EQ(r.header.Get("Connection"), "close");
    EXPECT_THAT(r.body, ::testing::StartsWith(std::to_string(c.status) + " "));
    EXPECT_TRUE(conn.EndsWithin(2s));
  }
  // Refusals are answered by the reader, so the handler was never called; the request that follows
  // shows the server still serves.
  EXPECT_EQ(calls.load(), 0);
  RawConn fine(port_);
  ASSERT_TRUE(fine.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(fine.ReadReply().body, "ok");
}

TEST_F(ServerTest, StreamsLargeBodiesInTheCallersBuffer) {
  std::mutex mu;
  // Largest single read the handler saw, as reported by readAll, across all requests.
  size_t largest = 0;
  std::vector<int64_t> lengths;
  std::string firstReceived;
  std::string received;
  Start([&](ResponseWriter& w, Request& r) {
    size_t biggest = 0;
    std::string body = readAll(r, &biggest);
    std::lock_guard lock(mu);
    largest = std::max(largest, biggest);
    lengths.push_back(r.ContentLength);
    if (lengths.size() == 1) firstReceived = body;
    received = body;
    (void)w.Write(std::to_string(body.size()));
  });
  // Just over 6 MiB, far more than the handler's 32 KiB bound checked at the end.
  const std::string data = pattern(6 * 1024 * 1024 + 123);

  RawConn fixed(port_);
  ASSERT_TRUE(fixed.Send("POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                         std::to_string(data.size()) + "\r\n\r\n"));
  // The next request follows the body's last bytes in the same write: reading
  // the body must stop exactly at its end.
  ASSERT_TRUE(fixed.Send(data + "POST /v HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_EQ(fixed.ReadReply().body, std::to_string(data.size()));
  EXPECT_EQ(fixed.ReadReply().body, "2");
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(firstReceived == data);
    EXPECT_EQ(received, "ok");
  }

  // Chunked, in uneven chunks, some larger than the handler's buffer.
  RawConn chunked(port_);
  ASSERT_TRUE(chunked.Send("POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Sizes are cycled; 70000 and 1 << 20 are larger than the handler's buffer, so a chunk must be
  // split across reads.
  size_t sizes[] = {1, 4095, 70000, 33, 1 << 20};
  size_t offset = 0;
  for (size_t i = 0; offset < data.size(); ++i) {
    size_t n = std::min(sizes[i % std::size(sizes)], data.size() - offset);
    char hex[20];
    // The chunk size goes out in hex, e.g. 4095 becomes "fff", followed by an extension the server
    // must skip.
    auto end = std::to_chars(hex, hex + sizeof hex, n, 16).ptr;
    ASSERT_TRUE(
        chunked.Send(std::string(hex, end) + ";ext=1\r\n" + data.substr(offset, n) + "\r\n"));
    offset += n;
  }
  // The zero-size chunk and a trailer field end the body. The reply carries no Connection header,
  // so the connection stays open.
  ASSERT_TRUE(chunked.Send("0\r\nTrailer: x\r\n\r\n"));
  Reply r = chunked.ReadReply();
  EXPECT_EQ(r.body, std::to_string(data.size()));
  EXPECT_FALSE(r.header.Has("Connection"));

  std::lock_guard lock(mu);
  EXPECT_TRUE(received == data);
  // In arrival order: the fixed body's length, the pipelined /v's 2, then -1 for the chunked body.
  EXPECT_EQ(lengths, (std::vector<int64_t>{static_cast<int64_t>(data.size()), 2, -1}));
  // Reads never exceed 32 KiB although the body is over 6 MiB, so the body is never gathered
  // whole.
  EXPECT_LE(largest, 32u * 1024);
}

// A chunk line or trailer that never ends is cut off at a few KiB, whatever
// keeps arriving; the handler sees why, and the server reads no further.
TEST_F(ServerTest, UnendingChunkLinesAndTrailersFailTheBody) {
  Start([](ResponseWriter& w, Request& r) {
    std::vector<uint8_t> buf(4096);
    for (;;) {
      // Reads until the body ends (0) or fails. A failure answers 400 with the error text, which
      // the cases compare exactly.
      auto n = r.ReadBody(buf);
      if (!n) {
        w.WriteHeader(400);
        (void)w.Write(n.error().text());
        return;
      }
      if (*n == 0) break;
    }
    (void)w.Write("read");
  });
  struct Case {
    const char* name;
    std::string body;
  };
  const std::string endless(16 * 1024, 'x');
  // Each case sends 16 KiB without ending the line or the trailer section, well past the few-KiB
  // cut-off.
  const Case cases[] = {
      {"chunk size line", "1" + std::string(16 * 1024, '0')},
      {"chunk extension", "5;name=" + endless},
      {"trailer value", "0\r\nX-Sum: " + endless},
      {"trailer lines", "0\r\n" +
                            [] {
                              std::string lines;
                              while (lines.size() < 16 * 1024) lines += "X-Sum: 1\r\n";
                              return lines;
                            }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(port_);
    ASSERT_TRUE(
        conn.Send("POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body));
    Reply r = conn.ReadReply();
    EXPECT_EQ(r.status, 400);
    // The same error text for every case: size line, extension, trailer value and too many trailer
    // lines all fail alike.
    EXPECT_EQ(r.body, "http: chunk line or trailer too long");
    EXPECT_EQ(r.header.Get("Connection"), "close");
  }
}

// The end of an empty chunked body, as a slow peer may send it. The pauses let
// the server read each piece on its own (a busy machine may merge them, which
// only makes the case easier); one byte after "0\r\n" once stopped a debug build.
TEST_F(ServerTest, EmptyChunkedBodyInPiecesEndsTheBody) {
  Start([](ResponseWriter& w, Request& r) { (void)w.Write("read " + readAll(r) + "."); });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (const char* piece : {"0\r\n", "\r", "\n"}) {
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(c.Send(piece));
  }
  Reply r = c.ReadReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "read .");
}

TEST_F(ServerTest, ExpectContinueIsSentOnTheFirstBodyRead) {
  Start([](ResponseWriter& w, Request& r) {
    // Refuses from ContentLength alone, before any ReadBody, so no 100 Continue is sent for such a
    // request.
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
  // The interim 100 reply arrives before the client sends any body, because the handler's first
  // body read triggers it.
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
  // Nothing follows the 413, so the bytes of the unread body were never answered as a request.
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
  // Announces 100 MiB, which the sender thread keeps pushing while the reply is awaited.
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 104857600\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::string chunk(64 * 1024, 'b');
    // Send fails once the server has closed, which also ends the loop if stop comes late.
    while (!stop && c.Send(chunk)) {
    }
  });
  Reply r = c.ReadReply();
  stop = true;
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "refused");
  // The server closes the connection even though the client was still sending when the reply went
  // out.
  EXPECT_TRUE(c.EndsWithin(3s));
  sender.join();
}

TEST_F(ServerTest, HandlerReadDeadlineSlidesWithEachRead) {
  // The server runs on the fake clock, so the deadlines below move only when the test advances it.
  clock_ = &fakeClock_;
  std::atomic<size_t> read = 0;  // bytes the handler has taken, for pacing the clock
  Start([this, &read](ResponseWriter& w, Request& r) {
    std::vector<uint8_t> buf(32 * 1024);
    size_t total = 0;
    for (;;) {
      // A fresh 400 ms deadline before every read is what makes the limit apply to each pause, not
      // to the whole body.
      EXPECT_FALSE(r.SetReadDeadline(DeadlineAfter(fakeClock_, 400ms)));
      read = total;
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
  // The gaps pass on the server's fake clock, each once the handler has taken
  // the byte before it and set its next deadline.
  auto tookAll = [&](size_t n) {
    // Polls up to 1000 × 5 ms = 5 s for the handler to have taken n bytes. The clock is advanced
    // only then, after the handler has set its next deadline.
    for (int i = 0; i < 1000 && read < n; ++i) std::this_thread::sleep_for(5ms);
    return read >= n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    read = 0;
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(c.pieces) + "\r\n\r\n"));
    std::thread sender([&] {
      for (int i = 0; i < c.pieces; ++i) {
        if (i > 0) {
          // If the handler never takes the byte, the sender gives up rather than advancing the
          // clock, so the thread can be joined.
          if (!tookAll(static_cast<size_t>(i))) return;
          fakeClock_.Advance(c.gap);
        }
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
    // Reads until the body ends or fails; n keeps the last result.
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
  // The short body fails the read, and the request context is done by the time the handler looks.
  EXPECT_EQ(error, "unexpected EOF");
  EXPECT_TRUE(cancelled);
}

TEST_F(ServerTest, RepliesAreFramedByTheirSize) {
  const std::string big = pattern(10000);
  // Each path tests one way of framing: a single write, many writes, a declared length, a status
  // without body, WriteError, and no write at all.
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
      // A write past the declared Content-Length fails with this error.
      EXPECT_EQ(w.Write("more").text(), "http: wrote more than the declared Content-Length");
    } else if (r.Path == "/empty") {
      w.WriteHeader(204);
      // The write to a 204 reply reports success although the case expects an empty body.
      EXPECT_TRUE(w.Write("x"));
    } else if (r.Path == "/text") {
      WriteError(w, 404, "Not found");
    }
  });
  Client client({.Dial = TCPDialer(realClock_)});
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 5s).ctx;
  struct Case {
    std::string method, path;
    int status;
    std::string body, contentLength, transferEncoding;
  };
  // HEAD keeps /small's length of 5 but gets no body. /big, written in ten pieces, goes chunked.
  // WriteError's text gains a newline, giving length 10. A handler that writes nothing sends
  // Content-Length 0.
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
    // The exception leaves the handler without a reply written; the server answers 500 and closes
    // the connection.
    if (r.Path == "/throw") throw std::runtime_error("boom");
    (void)w.Write("ok");
  });
  RawConn c(port_);
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  Reply r = c.ReadReply();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(c.EndsWithin(2s));
  // A new connection is served normally after the exception.
  RawConn next(port_);
  ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(next.ReadReply().body, "ok");
}
}  // namespace
}  // namespace inkrelay::net
