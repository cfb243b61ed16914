// A reply as the HTTP client receives it from the pairing service (or from
// the receiver's control socket): the real client, over a stream that hands
// out the input in pieces of any size (the first input byte picks them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "net/client.h"

using namespace inkrelay;

namespace {

constexpr int64_t kMaxBodyBytes = 4096;  // the pairing reporter's limit

class InputStream final : public net::Stream {
 public:
  InputStream(std::string_view input, size_t piece) : input_(input), piece_(piece) {}

  base::Result<size_t> ReadSome(std::span<uint8_t> buf) override {
    size_t n = std::min({buf.size(), piece_, input_.size()});
    if (n > 0) std::memcpy(buf.data(), input_.data(), n);
    input_.remove_prefix(n);
    return n;
  }
  base::Result<size_t> WriteSome(std::span<const iovec> parts) override {
    size_t n = 0;
    for (const iovec& part : parts) n += part.iov_len;
    return n;
  }
  void SetReadDeadline(net::TimePoint) override {}
  void SetWriteDeadline(net::TimePoint) override {}
  std::function<void()> Interrupter() override { return [] {}; }

 private:
  std::string_view input_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = data[0] == 0 ? size : data[0];
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  net::Client client(net::ClientOptions{
      .Dial = [&](const base::Context&, const net::DialTarget&)
          -> base::Result<std::unique_ptr<net::Stream>> {
        return std::make_unique<InputStream>(input, piece);
      },
      .MaxBodyBytes = kMaxBodyBytes,
  });
  net::ClientRequest req;
  req.Method = "POST";
  req.URL = "https://pairing.invalid/api/pairing/device/heartbeat";
  req.Header.Set("Content-Type", "application/json");
  req.Body = R"({"deviceId":"abcdefghijklmnop","sequence":1})";
  auto reply = client.Do(base::Context::Background(), req);
  // What comes back is a status the client can name and a body within the limit.
  if (reply && (reply->Status < 100 || reply->Status > 999 ||
                reply->Body.size() > static_cast<size_t>(kMaxBodyBytes))) {
    __builtin_trap();
  }
  return 0;
}
