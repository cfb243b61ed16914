/*
 * Serves DNS over UDP and TCP on one loopback port from a background thread. The constructor binds
 * both sockets to the same port and starts loop, which polls them and a stop pipe. Each query goes
 * through respond, which parses the first question, logs it and picks its rule from rules or
 * fallback under mu; answer then builds the reply outside the lock. Set, SetDefault and Queries
 * touch only the guarded tables, and the destructor writes to the pipe and joins the thread before
 * closing the descriptors.
 */
#include "dns_responder/dns_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

namespace inkrelay::tools {

namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "loopback dns responder: %s\n", what);
  std::abort();
}

struct Question {
  std::string name;  // lower case, no final dot
  uint16_t type = 0;
  // Lets answer copy the question section, bytes 12 up to end, unchanged.
  size_t end = 0;  // offset just past the question
};

// The first question of a query; the stand-in only ever gets one.
std::optional<Question> parseQuestion(const std::vector<uint8_t>& q) {
  if (q.size() < 12) return std::nullopt;
  Question out;
  size_t i = 12;
  while (i < q.size() && q[i] != 0) {
    size_t len = q[i];
    // Label lengths over 63 are rejected, which also turns away compressed name pointers; a label
    // running past the data fails too.
    if (len > 63 || i + 1 + len > q.size()) return std::nullopt;
    if (!out.name.empty()) out.name += '.';
    for (size_t k = 0; k < len; ++k) out.name += static_cast<char>(std::tolower(q[i + 1 + k]));
    i += 1 + len;
  }
  // The zero terminator is followed by two bytes of type and two of class; for "a.b" the labels
  // sit at offsets 12 to 15, so i is 16, the type is read from 17 and 18, and end is 21.
  if (i + 5 > q.size()) return std::nullopt;
  out.type = static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]);
  out.end = i + 5;
  return out;
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The reply to a query under the rule, or nothing for silence. The question
// is echoed as it came; answers point back at it.
std::optional<std::vector<uint8_t>> answer(const std::vector<uint8_t>& query, const Question& q,
                                           const DNSRule& rule) {
  if (rule.What == DNSRule::kSilent) return std::nullopt;
  std::vector<std::vector<uint8_t>> records;
  if (rule.What == DNSRule::kAnswer) {
    for (const auto& a : rule.Addresses) {
      uint8_t bytes[16];
      // Only literals of the query's family are kept, so an A query against IPv6-only addresses
      // gets an empty answer, and other query types never get records.
      if (q.type == kTypeA && ::inet_pton(AF_INET, a.c_str(), bytes) == 1) {
        records.emplace_back(bytes, bytes + 4);
      } else if (q.type == kTypeAAAA && ::inet_pton(AF_INET6, a.c_str(), bytes) == 1) {
        records.emplace_back(bytes, bytes + 16);
      }
    }
  }
  const uint16_t rcode = rule.What == DNSRule::kNXDomain ? 3 : rule.What == DNSRule::kServFail ? 2 : 0;
  std::vector<uint8_t> out(query.begin(), query.begin() + 2);        // id
  // The recursion-desired bit is copied from the query's third byte into its place in the flags
  // word.
  put16(out, static_cast<uint16_t>(0x8000 | (query[2] & 0x01) << 8 | 0x0080 | rcode));  // QR, RD, RA
  put16(out, 1);
  put16(out, static_cast<uint16_t>(records.size()));
  put16(out, 0);
  put16(out, 0);
  // Both offsets are in range because parseQuestion required at least 12 bytes and an end within
  // the query.
  out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<long>(q.end));
  for (const auto& r : records) {
    // 0xC00C is a compression pointer to offset 12, where the echoed question's name starts.
    put16(out, 0xC00C);  // the name of the question
    put16(out, q.type);
    put16(out, 1);       // IN
    put16(out, 0);
    put16(out, 60);      // TTL
    put16(out, static_cast<uint16_t>(r.size()));
    out.insert(out.end(), r.begin(), r.end());
  }
  return out;
}

}  // namespace

struct LoopbackDNSResponder::Impl {
  int udp = -1;
  int tcp = -1;
  int stopPipe[2] = {-1, -1};
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, DNSRule> rules;  // Guarded by mu.
  DNSRule fallback;                      // Guarded by mu.
  std::vector<std::string> queries;      // Guarded by mu.

  std::optional<std::vector<uint8_t>> respond(const std::vector<uint8_t>& query, bool overTCP) {
    auto q = parseQuestion(query);
    if (!q) return std::nullopt;
    DNSRule rule;
    {
      std::lock_guard lock(mu);
      std::string type = q->type == kTypeA      ? "A"
                         : q->type == kTypeAAAA ? "AAAA"
                                                : std::to_string(q->type);
      queries.push_back((overTCP ? "tcp " : "") + q->name + " " + type);
      auto it = rules.find(q->name);
      // The rule is copied under the lock so answer can run after it is released, and a concurrent
      // Set cannot change it mid-reply.
      rule = it != rules.end() ? it->second : fallback;
    }
    return answer(query, *q, rule);
  }

  void serveTCP(int fd) {
    // One query per connection is all the DNS client sends here; a short
    // receive time-out keeps a silent peer from holding the loop.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      uint8_t lenBytes[2];
      if (::recv(fd, lenBytes, 2, MSG_WAITALL) != 2) break;
      // Each TCP message carries a two-byte big-endian length prefix, the same framing the reply
      // is written with below.
      std::vector<uint8_t> query(static_cast<size_t>(lenBytes[0] << 8 | lenBytes[1]));
      if (!query.empty() && ::recv(fd, query.data(), query.size(), MSG_WAITALL) !=
                                static_cast<ssize_t>(query.size())) {
        break;
      }
      auto reply = respond(query, true);
      // A malformed query or a silent rule closes the connection.
      if (!reply) break;
      std::vector<uint8_t> framed;
      put16(framed, static_cast<uint16_t>(reply->size()));
      framed.insert(framed.end(), reply->begin(), reply->end());
      if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(fd);
  }

  void loop() {
    for (;;) {
      pollfd fds[3] = {{udp, POLLIN, 0}, {tcp, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      // The stop pipe is checked first, so a pending stop wins over queued queries.
      if (fds[2].revents) return;
      if (fds[0].revents) {
        std::vector<uint8_t> query(4096);
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp, query.data(), query.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          query.resize(static_cast<size_t>(n));
          if (auto reply = respond(query, false)) {
            ::sendto(udp, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
          }
        }
      }
      if (fds[1].revents) {
        int fd = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        // serveTCP runs on this thread, so UDP queries and the stop pipe wait until that
        // connection ends or a receive times out.
        if (fd >= 0) serveTCP(fd);
      }
    }
  }
};

LoopbackDNSResponder::LoopbackDNSResponder(uint16_t port, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  // With port 0, UDP gets a free port from the kernel and TCP tries the same one; up to 20 pairs
  // are tried while TCP's side is taken.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) die("listen address");
    addr.sin_port = htons(port);
    if (::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind udp");
    socklen_t len = sizeof addr;
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(tcp, 16) == 0) {
      impl_->udp = udp;
      impl_->tcp = tcp;
      port_ = ntohs(addr.sin_port);
      break;
    }
    // The TCP side of the port UDP got is taken; try another pair.
    ::close(udp);
    ::close(tcp);
    // A fixed port gets a single try; failing it leaves udp at -1, and the process dies below.
    if (port != 0) break;
  }
  if (impl_->udp < 0) die("listen");
  if (::pipe2(impl_->stopPipe, O_CLOEXEC) != 0) die("pipe");
  impl_->thread = std::thread([this] { impl_->loop(); });
}

LoopbackDNSResponder::~LoopbackDNSResponder() {
  (void)!::write(impl_->stopPipe[1], "x", 1);
  impl_->thread.join();
  for (int fd : {impl_->udp, impl_->tcp, impl_->stopPipe[0], impl_->stopPipe[1]}) ::close(fd);
}

void LoopbackDNSResponder::Set(const std::string& name, DNSRule rule) {
  std::string key = name;
  // Normalized the way parseQuestion builds names: "Example.COM." becomes "example.com".
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!key.empty() && key.back() == '.') key.pop_back();
  std::lock_guard lock(impl_->mu);
  impl_->rules[key] = std::move(rule);
}

void LoopbackDNSResponder::SetDefault(DNSRule rule) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(rule);
}

std::vector<std::string> LoopbackDNSResponder::Queries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->queries;
}

}  // namespace inkrelay::tools
