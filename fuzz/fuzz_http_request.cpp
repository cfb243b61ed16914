// A request as the server's header reader receives it: the bytes arrive in
// pieces of any size (the first input byte picks them), each piece goes
// through the same ParseRequestHead the reader runs, and an accepted header's
// body is then read through the same parser, piece by piece, as a worker reads it
// (a chunk line or trailer held to the same bound).
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "net/bounded_read.h"
#include "net/server_connection.h"

using namespace inkrelay::net;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] == 0 ? size : data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  boost::beast::flat_buffer buffer;
  RequestParser parser;
  parser.header_limit(16384);
  parser.body_limit(boost::none);
  Request req;
  HeadOutcome out;
  size_t at = 0;
  // The next piece of the input arrives in the buffer; false once none is left.
  auto arrive = [&] {
    size_t n = std::min(piece, input.size() - at);
    if (n == 0) return false;
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), input.data() + at, n);
    buffer.commit(n);
    at += n;
    return true;
  };
  for (;;) {
    arrive();
    out = ParseRequestHead(buffer, parser, at == input.size(), req);
    if (out.kind != HeadOutcome::kMore || at == input.size()) break;
  }
  if (out.kind == HeadOutcome::kRefuse) {
    std::string reply = RefusalReply(out.status, out.text);
    if (out.status < 400 || out.status > 599 || reply.find("\r\n\r\n") == std::string::npos) {
      __builtin_trap();
    }
    return 0;
  }
  if (out.kind != HeadOutcome::kReady) return 0;

  // The body, through the parser into a small caller's buffer, the rest of
  // the input arriving in the same pieces.
  parser.eager(true);
  uint8_t chunk[64];
  for (int round = 0; round < 65536 && !parser.is_done(); ++round) {
    auto& body = parser.get().body();
    body.data = chunk;
    body.size = sizeof chunk;
    body.more = true;
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      size_t used = PutBounded(buffer, parser, ec);
      if (ec == http::error::need_buffer) continue;  // the chunk is full: a fresh one next round
      if (ec && ec != http::error::need_more) break;
      // What the parser waits on never outgrows the bound.
      if (ec && buffer.size() > kMaxChunkHeadBytes) __builtin_trap();
      if (!ec && used > 0) continue;
    }
    if (!arrive()) {
      parser.put_eof(ec);
      break;
    }
  }
  return 0;
}
