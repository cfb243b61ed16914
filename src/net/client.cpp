/*
 * Turns a ClientRequest into one HTTP/1.1 exchange over a freshly dialed connection. Do first
 * validates the request and renders its head with renderRequest. It then dials through the
 * options' Dialer and writes the head and body through a FirstByteStream, which fires the trace
 * callback on the first received byte. Last, it reads the reply with a Beast response parser
 * bounded by the ClientOptions limits. For the length of the call the context's cancel callback
 * interrupts the connection, and a scope guard removes it on every return path. Errors are wrapped
 * with a label such as `Post "url"`, and an ended context wins over the underlying cause.
 */
#include "net/client.h"

#include <fmt/format.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

#include "net/beast_stream.h"
#include "net/bounded_read.h"
#include "net/url.h"

namespace inkrelay::net {

namespace http = boost::beast::http;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// Reports the first byte that arrives, for tracing.
class FirstByteStream final : public Stream {
 public:
  // next is held by reference and must outlive the wrapper. onFirst may be empty, and then reads
  // pass through with no callback.
  FirstByteStream(Stream& next, std::function<void()> onFirst)
      : next_(next), onFirst_(std::move(onFirst)) {}
  Result<size_t> ReadSome(std::span<uint8_t> buf) override {
    auto n = next_.ReadSome(buf);
    // std::exchange clears onFirst_ before calling it, so the callback runs at most once across
    // many reads. A failed read or a zero-byte read does not trigger it.
    if (n && *n > 0 && onFirst_) std::exchange(onFirst_, nullptr)();
    return n;
  }
  // Every other call passes straight through; only reads are observed.
  Result<size_t> WriteSome(std::span<const iovec> parts) override { return next_.WriteSome(parts); }
  void SetReadDeadline(TimePoint deadline) override { next_.SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) override { next_.SetWriteDeadline(deadline); }
  void SetDeadlinesFrom(const base::Context& ctx) override { next_.SetDeadlinesFrom(ctx); }
  std::function<void()> Interrupter() override { return next_.Interrupter(); }

 private:
  Stream& next_;
  std::function<void()> onFirst_;
};

// "Post", "Get": the method as the error prefix names it.
std::string operationName(std::string_view method) {
  // Keeps the first character as it is and lowercases ASCII capitals after it, so "POST" becomes
  // "Post" and "DELETE" becomes "Delete". Adding 32 maps 'A'..'Z' onto 'a'..'z'. Other bytes are
  // copied unchanged.
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    out += static_cast<char>(i > 0 && c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  return out;
}

// Accepts a non-empty run of visible ASCII without separator characters, the rule used for both
// the method and field names. Space, control bytes, DEL and bytes 0x80 and above are all refused.
bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A value may be empty and may hold tabs and bytes 0x80 and above. Any other control byte is
// refused; in particular, refusing CR and LF keeps a value from ending its line and starting a
// header of its own.
bool validFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A case-insensitive match on the four fields that renderRequest writes or decides itself. Copies
// set by the caller are dropped silently, not rejected.
bool clientOwnedField(std::string_view name) {
  return EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
         EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding");
}

// Builds the request line and the whole header block as one string, ending with the blank line.
// Host is the URL's raw authority, so a URL with a port gives "Host: host:port".
Result<std::string> renderRequest(const ClientRequest& req, const URL& url) {
  if (!validToken(req.Method)) return Fail(Error::Text("invalid method " + req.Method));
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.Method, RequestURI(url), url.RawAuthority);
  for (const auto& f : req.Header.Fields()) {
    // Skipped before validation, so even an invalid value under one of these names causes no
    // error.
    if (clientOwnedField(f.Name)) continue;
    if (!validToken(f.Name)) return Fail(Error::Text("invalid header field name " + f.Name));
    if (!validFieldValue(f.Value))
      return Fail(Error::Text("invalid header field value for " + f.Name));
    head += fmt::format("{}: {}\r\n", f.Name, f.Value);
  }
  // POST, PUT and PATCH always send Content-Length, giving "Content-Length: 0" for an empty body,
  // so the server need not guess whether a body follows. Other methods send it only when there is
  // a body.
  bool bodyMethod = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (!req.Body.empty() || bodyMethod)
    head += fmt::format("Content-Length: {}\r\n", req.Body.size());
  // Every request asks the server to close after its reply; the connection is never reused.
  head += "Connection: close\r\n\r\n";
  return head;
}

// True when ec belongs to Beast's HTTP error category, meaning the parser refused the bytes. A
// code from the stream underneath returns false.
bool isHttpError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

}  // namespace

Dialer TCPDialer(platform::Clock& clock) {
  return [&clock](const base::Context& ctx,
                  const DialTarget& target) -> Result<std::unique_ptr<Stream>> {
    if (target.Scheme != "http") {
      return Fail(Error::Text("dial " + target.Scheme + ": no transport for this scheme"));
    }
    auto sock =
        DialTCP(ctx, clock, target.Host == "localhost" ? "127.0.0.1" : target.Host, target.Port);
    if (!sock) return Fail(sock.error());
    return std::unique_ptr<Stream>(std::move(*sock));
  };
}

// The target is ignored. path is moved into the lambda, so every call dials the same socket.
Dialer UnixDialer(std::string path, platform::Clock& clock) {
  return [path = std::move(path), &clock](const base::Context& ctx,
                                          const DialTarget&) -> Result<std::unique_ptr<Stream>> {
    auto sock = DialUnix(ctx, clock, path);
    if (!sock) return Fail(sock.error());
    return std::unique_ptr<Stream>(std::move(*sock));
  };
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<ClientResponse> Client::Do(const base::Context& ctx, const ClientRequest& req) const {
  std::string label = fmt::format("{} \"{}\"", operationName(req.Method), req.URL);
  // Used once the URL and head are known good. The two earlier failures are wrapped directly and
  // never replaced by the context's error.
  auto fail = [&](Error cause) {
    // Whatever broke first, an ended context is the reason the caller wants.
    if (Error ctxErr = ctx.Err()) cause = ctxErr;
    return Fail(Error::Wrap(label, cause));
  };
  auto url = ParseHTTPURL(req.URL);
  if (!url) return Fail(Error::Wrap(label, url.error()));
  auto head = renderRequest(req, *url);
  if (!head) return Fail(Error::Wrap(label, head.error()));
  if (Error err = ctx.Err()) return fail(err);
  // Checked after rendering, so a malformed request is reported even by a client that has no
  // dialer.
  if (!options_.Dial) return fail(Error::Text("no dialer"));

  auto dialed = options_.Dial(ctx, DialTarget{url->Scheme, Hostname(*url), PortOf(*url)});
  if (!dialed) return fail(dialed.error());
  const ClientTrace* trace = req.Trace;
  if (trace && trace->ConnectionReady) trace->ConnectionReady();
  std::unique_ptr<Stream> conn = std::move(*dialed);
  // Deadlines taken from ctx bound each later read and write on the raw connection.
  conn->SetDeadlinesFrom(ctx);
  FirstByteStream stream(*conn, trace ? trace->FirstResponseByte : nullptr);
  // Cancelling ctx runs the connection's interrupter, which unblocks a pending read or write.
  // unregister is declared after conn, so it is destroyed first, and the callback is removed
  // before the connection it would interrupt goes away.
  uint64_t callback = ctx.OnCancel(conn->Interrupter());
  struct Unregister {
    const base::Context& ctx;
    uint64_t id;
    ~Unregister() { ctx.RemoveCallback(id); }
  } unregister{ctx, callback};

  // HeadersWritten fires only if the head went out whole, and the body is written only after that.
  // RequestWritten gets the error, empty on success, whether or not the write failed.
  Error err = WriteAll(stream, *head);
  if (!err && trace && trace->HeadersWritten) trace->HeadersWritten();
  if (!err && !req.Body.empty()) err = WriteAll(stream, req.Body);
  if (trace && trace->RequestWritten) trace->RequestWritten(err);
  if (err) return fail(err);

  // The parser reads through this adapter. readError falls back to beast.LastError() when the code
  // it gets is not an HTTP one.
  detail::BeastStream beast(stream);
  boost::beast::flat_buffer buffer;
  std::optional<http::response_parser<http::string_body>> parser;
  boost::system::error_code ec;
  // Maps the parse result onto client errors: body_limit becomes kBodyTooLarge and buffer_overflow
  // becomes kChunkHeadTooLong. An HTTP-category code, or no stream error at all, means the peer's
  // bytes were at fault, and a premature end reads as "unexpected EOF". Any other case returns the
  // stream's own error, such as a deadline.
  auto readError = [&]() -> Error {
    if (ec == http::error::body_limit) return kBodyTooLarge;
    if (ec == http::error::buffer_overflow) return kChunkHeadTooLong;
    if (isHttpError(ec) || !beast.LastError()) {
      if (ec == http::error::partial_message || ec == http::error::end_of_stream) {
        return Error::Text("unexpected EOF");
      }
      return Error::Text("malformed HTTP response: " + ec.message());
    }
    return beast.LastError();
  };
  // Each pass parses one response head with a fresh parser, because a Beast parser handles a
  // single message. Interim 1xx heads are dropped, and the next head is read from the same buffer,
  // which may already hold its bytes.
  for (;;) {
    parser.emplace();
    // The header limit is clamped to fit uint32, and a negative MaxBodyBytes becomes 0, which
    // refuses any non-empty body.
    parser->header_limit(
        static_cast<std::uint32_t>(std::min<size_t>(options_.MaxHeaderBytes, UINT32_MAX)));
    parser->body_limit(static_cast<std::uint64_t>(std::max<int64_t>(options_.MaxBodyBytes, 0)));
    // A reply to HEAD carries no body even when it declares Content-Length; skip stops the parser
    // from waiting for one.
    if (req.Method == "HEAD") parser->skip(true);
    while (!parser->is_header_done()) {
      // Any read or parse error ends the whole call, even partway through an interim reply.
      ReadSomeBounded(beast, buffer, *parser, ec);
      if (ec) return fail(readError());
    }
    int status = static_cast<int>(parser->get().result_int());
    // The parser takes any three digits; below 100 is no status at all, and a
    // zero would read as a reply that never came.
    if (status < 100) return fail(Error::Text("malformed HTTP response: bad status"));
    // Interim replies (100 Continue and the like) precede the real one.
    if (status >= 200 || status == 101) break;
  }
  // Eager mode keeps parsing whatever is buffered instead of returning after each chunk header or
  // piece of body.
  parser->eager(true);
  // Runs until the whole body, including any chunked trailer, has been parsed or a limit has been
  // hit.
  while (!parser->is_done()) {
    ReadSomeBounded(beast, buffer, *parser, ec);
    if (ec) return fail(readError());
  }
  ClientResponse response;
  auto& msg = parser->get();
  response.Status = static_cast<int>(msg.result_int());
  // Fields are copied in reply order with repeats kept, and the body is moved out of the parser.
  for (const auto& f : msg) response.Header.Add(f.name_string(), f.value());
  response.Body = std::move(msg.body());
  return response;
}

}  // namespace inkrelay::net
