#pragma once

// Private to src/net: only its .cpp files include this header, so Asio and
// Beast stay out of every public header.

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "base/error.h"
#include "net/socket.h"

namespace inkrelay::net::detail {

// Lets Beast's synchronous parser and serializer run on one of our Streams,
// so every read and write honours the stream's deadlines and interruption.
// Satisfies Beast's SyncReadStream and SyncWriteStream. A failure reaches
// Beast as an error code; LastError keeps the stream's own error for the caller.
class BeastStream {
 public:
  explicit BeastStream(Stream& stream) : stream_(stream) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      auto n = stream_.ReadSome(std::span<uint8_t>(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        ec = fail(n.error());
        return 0;
      }
      if (*n == 0) ec = boost::asio::error::eof;
      return *n;
    }
    return 0;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    iovec parts[kMaxParts];
    size_t count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxParts; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      parts[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    auto n = stream_.WriteSome(std::span<const iovec>(parts, count));
    if (!n) {
      ec = fail(n.error());
      return 0;
    }
    return *n;
  }

  // The throwing forms complete the stream concepts; our code calls only the
  // error_code forms above.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The stream's error behind the most recent failing code.
  const base::Error& LastError() const { return last_; }

 private:
  static constexpr size_t kMaxParts = 16;

  boost::system::error_code fail(base::Error err) {
    last_ = std::move(err);
    if (last_.Is(kTimeout)) return boost::asio::error::timed_out;
    if (last_.Is(kConnectionClosed)) return boost::asio::error::operation_aborted;
    if (int e = base::ErrnoOf(last_); e != 0) return {e, boost::system::system_category()};
    return boost::asio::error::fault;
  }

  Stream& stream_;
  base::Error last_;
};

}  // namespace inkrelay::net::detail
