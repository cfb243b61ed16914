#include "net/bounded_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

namespace inkrelay::net {
namespace {

namespace http = boost::beast::http;

// A peer that sends `head` and then `filler` over and over, never ending, and
// counts what it has handed out. It gives up after 64 MiB, well past any bound.
class EndlessStream {
 public:
  EndlessStream(std::string head, std::string filler)
      : head_(std::move(head)), filler_(std::move(filler)) {}

  template <class MutableBuffer>
  size_t read_some(const MutableBuffer& buffers, boost::system::error_code& ec) {
    ec = {};
    if (sent_ >= kGiveUp) {
      ec = boost::asio::error::eof;
      return 0;
    }
    boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(buffers);
    auto* out = static_cast<char*>(b.data());
    size_t n = 0;
    while (n < b.size()) {
      const std::string& from = sent_ < head_.size() ? head_ : filler_;
      size_t at = sent_ < head_.size() ? sent_ : (sent_ - head_.size()) % filler_.size();
      size_t take = std::min(b.size() - n, from.size() - at);
      std::memcpy(out + n, from.data() + at, take);
      n += take;
      sent_ += take;
    }
    return n;
  }

  size_t Sent() const { return sent_; }

 private:
  static constexpr size_t kGiveUp = 64 << 20;
  std::string head_, filler_;
  size_t sent_ = 0;
};

struct Form {
  const char* name;
  std::string chunked;  // what follows the header
  std::string filler;   // repeated for ever after it
};

// Every way a chunked body can keep the parser waiting for the end of a line.
const Form kForms[] = {
    {"chunk size line", "", "0"},
    {"chunk extension", "5;name=", "v"},
    {"trailer value", "0\r\nX-Sum: ", "v"},
    {"endless trailer lines", "0\r\n", "X-Sum: 1\r\n"},
    {"extension after a chunk", "2\r\nok\r\n3;", "a=b;"},
};

// Reads the message to its end or first error; returns the error and the
// largest the buffer ever was.
template <class Parser>
std::pair<boost::system::error_code, size_t> readEndless(EndlessStream& s, Parser& p) {
  boost::beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  char chunk[4096];
  size_t largest = 0;
  boost::system::error_code ec;
  while (!p.is_done()) {
    if constexpr (std::is_same_v<typename Parser::value_type::body_type, http::buffer_body>) {
      p.get().body().data = chunk;
      p.get().body().size = sizeof chunk;
    }
    ReadSomeBounded(s, buffer, p, ec);
    largest = std::max(largest, buffer.capacity());
    if (ec == http::error::need_buffer) ec = {};
    if (ec) break;
  }
  return {ec, largest};
}

TEST(BoundedReadTest, AnUnendingChunkLineOrTrailerIsCutOffAtTheBound) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    // The server's request parser and the client's reply parser alike.
    EndlessStream request(
        "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + f.chunked, f.filler);
    http::request_parser<http::buffer_body> requestParser;
    requestParser.body_limit(boost::none);
    auto [requestErr, requestHeld] = readEndless(request, requestParser);
    EXPECT_EQ(requestErr, http::error::buffer_overflow);

    EndlessStream reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + f.chunked,
                        f.filler);
    http::response_parser<http::string_body> replyParser;
    auto [replyErr, replyHeld] = readEndless(reply, replyParser);
    EXPECT_EQ(replyErr, http::error::buffer_overflow);

    // What was taken from the peer, and so what the buffer held, is the bound
    // and one read at most.
    const std::pair<size_t, size_t> taken[] = {{request.Sent(), requestHeld},
                                               {reply.Sent(), replyHeld}};
    for (const auto& [sent, held] : taken) {
      EXPECT_LE(sent, kMaxChunkHeadBytes + 2 * 65536);
      EXPECT_LE(held, kMaxChunkHeadBytes + 65536);
    }
  }
}

TEST(BoundedReadTest, ChunkLinesAndTrailersWithinTheBoundAreRead) {
  const std::string ext(kMaxChunkHeadBytes - 64, 'e');
  const std::string trailer(kMaxChunkHeadBytes - 64, 't');
  for (const std::string& body :
       {"2;x=" + ext + "\r\nok\r\n0\r\n\r\n", "2\r\nok\r\n0\r\nX-Sum: " + trailer + "\r\n\r\n",
        "2\r\nok\r\n0;" + ext + "\r\n\r\n"}) {
    // Read a byte at a time, so the line is gathered across many reads.
    std::string message = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
    struct OneByte {
      std::string_view left;
      size_t read_some(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
        ec = {};
        if (left.empty()) {
          ec = boost::asio::error::eof;
          return 0;
        }
        *static_cast<char*>(b.data()) = left.front();
        left.remove_prefix(1);
        return 1;
      }
    } stream{message};
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!parser.is_done() && !ec) ReadSomeBounded(stream, buffer, parser, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(parser.get().body(), "ok");
  }
}

}  // namespace
}  // namespace inkrelay::net
