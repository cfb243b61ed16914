#include "net/server_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>

#include "net/bounded_read.h"

namespace inkrelay::net {

namespace http = boost::beast::http;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// Small replies are sent whole with a Content-Length; larger ones stream.
constexpr size_t kReplyBufferBytes = 4096;
// Each socket read fills at most the read buffer's free room (and never less
// than 512 bytes): a buffer with no room to spare would take a large body in
// 512-byte reads, one system call each.
constexpr size_t kReadBufferBytes = 64 * 1024;

constexpr base::Sentinel kBodyNotAllowed{
    "http: request method or response status code does not allow body"};
constexpr base::Sentinel kContentLengthExceeded{
    "http: wrote more than the declared Content-Length"};

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string statusLine(int status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>")
    return fmt::format("HTTP/1.1 {} status code {}\r\n", status, status);
  return fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
}

// RFC 7231's IMF-fixdate, in fixed English whatever the locale.
std::string httpDate(std::chrono::system_clock::time_point at) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

bool isHttpError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

// True when a comma-separated header value holds the token, ignoring case.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string RefusalReply(int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, text);
  return statusLine(status) +
         fmt::format(
             "Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
             "close\r\n\r\n{}",
             body.size(), body);
}

Error Server::Connection::streamError(const boost::system::error_code& ec) const {
  if (isHttpError(ec) || !stream_.LastError()) {
    if (ec == http::error::partial_message) return Error::Text("unexpected EOF");
    if (ec == http::error::buffer_overflow) return kChunkHeadTooLong;
    return Error::Text("http: " + ec.message());
  }
  return stream_.LastError();
}

// The request body, read through the parser into the handler's buffer.
class Server::Connection::Body final : public BodySource {
 public:
  Body(Connection& c, bool expectContinue, std::function<void()> cancel)
      : c_(c), expectContinue_(expectContinue), cancel_(std::move(cancel)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error SetReadDeadline(TimePoint deadline) override {
    if (c_.sock_.Interrupted()) return kConnectionClosed;
    c_.sock_.SetReadDeadline(deadline);
    return {};
  }

  bool Done() const { return !failed_ && (c_.parser_->is_done() || left() == 0); }
  // The reply's header is going out: a 100 Continue may no longer precede it.
  void HeaderSent() { expectContinue_ = false; }

 private:
  // Body bytes still to come when the body has a Content-Length; bytes read
  // straight from the socket are past the parser, which does not count them.
  std::optional<uint64_t> left() const {
    auto rest = c_.parser_->content_length_remaining();
    if (!rest || c_.parser_->chunked()) return std::nullopt;
    return *rest - direct_;
  }
  Result<size_t> readDirect(std::span<uint8_t> buf, uint64_t left);
  Error fail(Error err);

  Connection& c_;
  bool expectContinue_;
  std::function<void()> cancel_;
  Error failed_;  // a broken body stays broken
  uint64_t direct_ = 0;
};

Error Server::Connection::Body::fail(Error err) {
  // After a time-out the connection still works: a new deadline may go on.
  if (!err.Is(kTimeout)) {
    failed_ = err;
    cancel_();
  }
  return err;
}

// Once the parser has taken every buffered byte, the rest of a body of known
// length goes from the socket straight into the caller's buffer: through the
// parser it would be read into the connection's buffer and copied again. The
// read never goes past the body, so the next request's bytes stay unread.
Result<size_t> Server::Connection::Body::readDirect(std::span<uint8_t> buf, uint64_t left) {
  auto n = c_.sock_.ReadSome(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left))));
  if (!n) return Fail(fail(n.error()));
  if (*n == 0) return Fail(fail(Error::Text("unexpected EOF")));
  direct_ += *n;
  return *n;
}

Result<size_t> Server::Connection::Body::Read(std::span<uint8_t> buf) {
  if (failed_) return Fail(failed_);
  auto& parser = *c_.parser_;
  if (buf.empty() || parser.is_done()) return 0;
  if (expectContinue_) {
    expectContinue_ = false;
    if (Error err = WriteAll(c_.sock_, "HTTP/1.1 100 Continue\r\n\r\n")) {
      failed_ = err;
      cancel_();
      return Fail(err);
    }
  }
  if (c_.buffer_.size() == 0) {
    if (auto rest = left()) {
      if (*rest == 0) return 0;
      return readDirect(buf, *rest);
    }
  }
  auto& body = parser.get().body();
  for (;;) {
    body.data = buf.data();
    body.size = buf.size();
    body.more = true;
    boost::system::error_code ec;
    ReadSomeBounded(c_.stream_, c_.buffer_, parser, ec);
    size_t n = buf.size() - body.size;
    body.data = nullptr;
    body.size = 0;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      Error err = fail(c_.streamError(ec));
      if (n > 0) return n;
      return Fail(err);
    }
    if (n > 0 || parser.is_done()) return n;
  }
}

// Buffers a small reply so it can go out with a Content-Length; streams a
// larger one.
class Server::Connection::Response final : public ResponseWriter {
 public:
  Response(Connection& c, const Request& req, Body& body, bool keepAlive,
           std::function<void()> cancel)
      : c_(c),
        body_(body),
        head_(req.Method == "HEAD"),
        keepAlive_(keepAlive),
        http10_(c.parser_->get().version() == 10),
        cancel_(std::move(cancel)) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  Error Write(std::string_view bytes) override;

  // Sends whatever the handler left; true when the connection may serve
  // another request.
  bool Finish();
  // The handler failed: a reply not yet begun becomes a 500; one already
  // under way is cut off, never completed, so the client sees it is broken.
  void Abort();

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  // Decides framing and connection reuse and renders the header; final when
  // the buffer holds the whole body.
  std::string renderHeader(bool final);
  Error send(std::span<const iovec> parts);
  Error writeBody(std::string_view bytes);

  Connection& c_;
  Body& body_;
  const bool head_;
  const bool keepAlive_;
  const bool http10_;
  std::function<void()> cancel_;
  Headers header_;
  int status_ = 0;
  bool headerSent_ = false;
  std::string buffer_;
  Framing framing_ = Framing::kNone;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool close_ = false;
  bool aborted_ = false;
  Error failed_;
};

void Server::Connection::Response::Abort() {
  aborted_ = true;
  close_ = true;
  if (headerSent_) return;
  header_ = Headers();
  header_.Set("Content-Type", "text/plain; charset=utf-8");
  status_ = 500;
  buffer_ = "500 Internal Server Error";
}

void Server::Connection::Response::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status >= 100 && status <= 999 ? status : 500;
}

Error Server::Connection::Response::Write(std::string_view bytes) {
  if (failed_) return failed_;
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed(status_)) return kBodyNotAllowed;
  if (bytes.empty()) return {};
  if (!headerSent_) {
    if (buffer_.size() + bytes.size() <= kReplyBufferBytes) {
      buffer_.append(bytes);
      return {};
    }
    std::string head = renderHeader(false);
    iovec part{head.data(), head.size()};
    if (Error err = send(std::span<const iovec>(&part, 1))) return err;
    std::string pending = std::move(buffer_);
    buffer_.clear();
    if (Error err = writeBody(pending)) return err;
  }
  return writeBody(bytes);
}

Error Server::Connection::Response::send(std::span<const iovec> parts) {
  if (failed_) return failed_;
  if (Error err = WriteAll(c_.sock_, parts)) {
    failed_ = err;
    close_ = true;
    cancel_();
    return err;
  }
  return {};
}

Error Server::Connection::Response::writeBody(std::string_view bytes) {
  if (head_ || framing_ == Framing::kNone || bytes.empty()) return {};
  if (framing_ == Framing::kLength) {
    int64_t room = declared_ - written_;
    bool over = static_cast<int64_t>(bytes.size()) > room;
    if (over) bytes = bytes.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
    if (!bytes.empty()) {
      iovec part{const_cast<char*>(bytes.data()), bytes.size()};
      if (Error err = send(std::span<const iovec>(&part, 1))) return err;
      written_ += static_cast<int64_t>(bytes.size());
    }
    return over ? Error(kContentLengthExceeded) : Error();
  }
  if (framing_ == Framing::kChunked) {
    char size[24];
    auto end = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    iovec parts[3] = {{size, static_cast<size_t>(end - size)},
                      {const_cast<char*>(bytes.data()), bytes.size()},
                      {const_cast<char*>("\r\n"), 2}};
    return send(parts);
  }
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  return send(std::span<const iovec>(&part, 1));
}

std::string Server::Connection::Response::renderHeader(bool final) {
  headerSent_ = true;
  body_.HeaderSent();
  if (status_ == 0) WriteHeader(200);
  bool allowed = bodyAllowed(status_);
  std::string declared = header_.Get("Content-Length");
  int64_t length = -1;
  if (!declared.empty()) {
    auto [ptr, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (ec != std::errc() || ptr != declared.data() + declared.size() || length < 0) length = -1;
  }
  header_.Del("Content-Length");
  header_.Del("Transfer-Encoding");
  if (!allowed) {
    framing_ = Framing::kNone;
  } else if (length >= 0) {
    framing_ = Framing::kLength;
    declared_ = length;
    header_.Set("Content-Length", std::to_string(length));
  } else if (final) {
    framing_ = Framing::kLength;
    declared_ = static_cast<int64_t>(buffer_.size());
    if (!head_ || !buffer_.empty()) header_.Set("Content-Length", std::to_string(buffer_.size()));
  } else if (head_) {
    framing_ = Framing::kNone;
  } else if (!http10_) {
    framing_ = Framing::kChunked;
    header_.Set("Transfer-Encoding", "chunked");
  } else {
    framing_ = Framing::kUntilClose;
    close_ = true;
  }
  if (final && framing_ == Framing::kLength && !head_ &&
      declared_ > static_cast<int64_t>(buffer_.size())) {
    close_ = true;
  }
  // Unread request bytes would be taken for the next request: this reply ends
  // the connection, and says so.
  if (!keepAlive_ || !body_.Done() || hasToken(header_.Get("Connection"), "close") ||
      c_.shuttingDown()) {
    close_ = true;
  }
  if (close_) {
    header_.Set("Connection", "close");
  } else if (http10_) {
    header_.Set("Connection", "keep-alive");
  }
  if (!header_.Has("Date")) header_.Set("Date", httpDate(c_.server_.clock_.Now()));
  std::string head = statusLine(status_);
  for (const auto& f : header_.Fields()) {
    if (!validHeaderName(f.Name)) continue;
    std::string value = f.Value;
    // A line break in a value would let it forge header fields.
    std::replace_if(
        value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    head += f.Name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

bool Server::Connection::Response::Finish() {
  if (aborted_ && headerSent_) return false;
  if (!headerSent_) {
    // The whole reply is known: header and body go out in one write.
    std::string head = renderHeader(true);
    size_t bodyBytes = 0;
    if (framing_ == Framing::kLength && !head_) {
      bodyBytes = std::min(buffer_.size(), static_cast<size_t>(declared_));
    }
    iovec parts[2] = {{head.data(), head.size()}, {buffer_.data(), bodyBytes}};
    if (send(parts)) return false;
    written_ = static_cast<int64_t>(bodyBytes);
  } else if (framing_ == Framing::kChunked) {
    iovec last{const_cast<char*>("0\r\n\r\n"), 5};
    if (send(std::span<const iovec>(&last, 1))) return false;
  }
  if (framing_ == Framing::kLength && !head_ && written_ < declared_) {
    // The client still waits for bytes that will never come.
    close_ = true;
  }
  return !close_;
}

bool Server::Connection::shuttingDown() {
  std::lock_guard lock(server_.state_->mu);
  return server_.state_->shuttingDown;
}

Server::Connection::Next Server::Connection::Serve() {
  auto& parser = *parser_;
  Request req = std::move(conn_.request);
  conn_.request = Request();
  req.RemoteAddr = conn_.accepted.RemoteAddr;
  req.LocalAddr = conn_.accepted.LocalAddr;
  auto [ctx, cancel] = base::Context::WithCancel(conn_.ctx);
  req.Context = ctx;
  bool expectContinue =
      EqualFold(req.Header.Get("Expect"), "100-continue") && parser.get().version() == 11;

  // Only a body read through the parser needs room; most requests have none.
  if (!parser.is_done()) buffer_.reserve(kReadBufferBytes);
  parser.eager(true);
  sock_.SetReadDeadline(options_.ReadTimeout.count() > 0 ? conn_.start + options_.ReadTimeout
                                                         : kNoDeadline);
  sock_.SetWriteDeadline(options_.WriteTimeout.count() > 0
                             ? server_.clock_.Steady() + options_.WriteTimeout
                             : kNoDeadline);

  // A failed read or write means the peer is gone: the connection's context
  // ends, and with it every request context on it.
  Body body(*this, expectContinue && !parser.is_done(), conn_.cancel);
  req.Body = std::shared_ptr<BodySource>(std::shared_ptr<void>(), &body);
  Response response(*this, req, body, parser.keep_alive(), conn_.cancel);
  try {
    server_.handler_(response, req);
  } catch (const std::exception& e) {
    server_.log(fmt::format("http: panic serving {}: {}", req.RemoteAddr, e.what()));
    response.Abort();
  }
  bool keep = response.Finish();
  cancel();
  // Unread request bytes: the reply went out early, and closing at once would
  // reset the connection and could destroy the reply before the client read it.
  if (!body.Done()) return Next::kLinger;
  if (!keep) return Next::kClose;
  // A connection waiting for its next request keeps no large buffer.
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  return Next::kKeep;
}

}  // namespace inkrelay::net
