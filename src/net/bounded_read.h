#pragma once

// Private to src/net: how the server and the client feed a message to Beast's
// parser. Only .cpp files (and the fuzz targets) include it.

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>

#include "net/socket.h"

namespace inkrelay::net {

// The most bytes a chunked body may keep the parser waiting on. Beast parses a chunk's
// size line with its extensions, and the last chunk with its trailer section,
// only once the whole of it is buffered; a peer that never ends one would grow
// the buffer for as long as it keeps sending.
inline constexpr size_t kMaxChunkHeadBytes = 4096;

// Gives the buffered bytes to the parser and consumes what it takes. Past the
// header, http::error::need_more with more than kMaxChunkHeadBytes still
// buffered becomes http::error::buffer_overflow: what the parser waits for is
// too long (kChunkHeadTooLong to the caller). Before the end of the header the
// parser's header limit applies.
template <bool isRequest>
size_t PutBounded(boost::beast::flat_buffer& buffer,
                  boost::beast::http::basic_parser<isRequest>& parser,
                  boost::system::error_code& ec) {
  size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == boost::beast::http::error::need_more && parser.is_header_done() &&
      buffer.size() > kMaxChunkHeadBytes) {
    ec = boost::beast::http::error::buffer_overflow;
  }
  return used;
}

// Beast's http::read_some, with PutBounded in place of the parser's put: reads
// from the stream until the parser makes progress, fails or ends. So the
// buffer holds at most kMaxChunkHeadBytes (or the header limit) and one read.
template <class SyncReadStream, bool isRequest>
size_t ReadSomeBounded(SyncReadStream& stream, boost::beast::flat_buffer& buffer,
                       boost::beast::http::basic_parser<isRequest>& parser,
                       boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  size_t total = 0;
  ec = {};
  for (;;) {
    if (buffer.size() > 0) {
      total += PutBounded(buffer, parser, ec);
      if (ec != http::error::need_more) return total;
    }
    size_t size = boost::beast::read_size(buffer, 65536);
    if (size == 0) {
      ec = http::error::buffer_overflow;
      return total;
    }
    size_t n = stream.read_some(buffer.prepare(size), ec);
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      if (!parser.got_some()) {
        ec = http::error::end_of_stream;
        return total;
      }
      // The end of the stream ends a message without a length, or cuts one short.
      ec = {};
      parser.put_eof(ec);
      return total;
    }
    if (ec) return total;
  }
}

}  // namespace inkrelay::net
