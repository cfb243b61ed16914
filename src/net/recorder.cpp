/*
 * Builds requests for handler tests without a socket. NewRequest parses the target, fills the
 * fields a server would set with fixed addresses, and serves the body from memory through
 * StringBody.
 */
#include "net/recorder.h"

#include <algorithm>
#include <cstring>

namespace inkrelay::net {

namespace {

class StringBody final : public BodySource {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // Copies from the current offset. Once every byte has been consumed it returns 0, which a reader
  // takes as the end of the body. An empty buffer also returns 0.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), bytes_.size() - offset_);
    std::memcpy(buf.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }
  // An in-memory body never waits, so there is no deadline to keep.
  base::Error SetReadDeadline(TimePoint) override { return {}; }

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

}  // namespace

base::Result<Request> NewRequest(std::string_view method, std::string_view target,
                                 std::string body) {
  auto parsed = ParseRequestTarget(target);
  if (!parsed) return base::Fail(parsed.error());
  Request r;
  r.Method = std::string(method);
  r.Target = std::string(target);
  // The host of an absolute-form target is kept; otherwise "example.com" is used, and the Host
  // header always matches r.Host.
  r.Host = parsed->Host.empty() ? "example.com" : parsed->Host;
  r.Path = std::move(parsed->Path);
  r.RawQuery = std::move(parsed->RawQuery);
  r.Query = ParseQuery(r.RawQuery);
  r.Header.Set("Host", r.Host);
  r.ContentLength = static_cast<int64_t>(body.size());
  r.RemoteAddr = "192.0.2.1:1234";
  r.LocalAddr = "192.0.2.2:80";
  r.Body = std::make_shared<StringBody>(std::move(body));
  return r;
}

}  // namespace inkrelay::net
