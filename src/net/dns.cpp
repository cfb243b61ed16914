/*
 * Resolves a host name to address strings with c-ares, driving the query with a poll loop on the
 * caller's thread. LookupHost returns IP literals directly in canonical form. For names, it builds
 * a fresh Channel from the ResolverConfig for each call and starts ares_getaddrinfo, whose
 * callback onResult writes into a LookupState on the stack. The loop polls the channel's sockets
 * plus an eventfd that the context's cancel callback writes to. kindOf sorts c-ares status codes
 * into the four DNS sentinels, and an ended context becomes kCanceled or kDNSTimeout.
 */
#include "net/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "net/sockaddr.h"

namespace inkrelay::net {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// call_once makes concurrent first lookups wait for a single ares_library_init before any channel
// is created.
void initOnce() {
  static std::once_flag once;
  // Only allocator set-up on Linux; it cannot fail in a way worth reporting.
  std::call_once(once, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });
}

// Filled by onResult and polled by the loop. done is what ends the loop, and it is set on failure
// and cancellation as well as success.
struct LookupState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

// Converts each returned address to text, skipping any that inet_ntop cannot render and any
// already seen, and keeps first-seen order. The result list is freed whatever the status.
void onResult(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* state = static_cast<LookupState*>(arg);
  state->done = true;
  state->status = status;
  if (status == ARES_SUCCESS && result) {
    for (ares_addrinfo_node* n = result->nodes; n; n = n->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      // Any node that is not AF_INET is read as an IPv6 address.
      const void* addr = n->ai_family == AF_INET
                             ? static_cast<const void*>(
                                   &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr)
                             : static_cast<const void*>(
                                   &reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr);
      if (::inet_ntop(n->ai_family, addr, text, sizeof text) == nullptr) continue;
      if (std::find(state->addresses.begin(), state->addresses.end(), text) ==
          state->addresses.end()) {
        state->addresses.emplace_back(text);
      }
    }
  }
  if (result) ares_freeaddrinfo(result);
}

// Not-found codes become kDNSNotFound, a timeout becomes kDNSTimeout, and server failure or
// refusal becomes kDNSTemporary. Every other code becomes kDNSFailed.
const base::Sentinel& kindOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return kDNSNotFound;
    case ARES_ETIMEOUT:
      return kDNSTimeout;
    case ARES_ESERVFAIL:
    case ARES_ECONNREFUSED:
    case ARES_EREFUSED:
      return kDNSTemporary;
    default:
      return kDNSFailed;
  }
}

// The canonical text of an IP literal, or nothing.
std::optional<std::string> canonicalIP(std::string_view host) {
  // Parsing the literal and printing it back gives its canonical text; for example,
  // "0:0:0:0:0:0:0:1" comes back as "::1". A name that is not a literal yields nothing.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!IPSockAddr(std::string(host), 0, ss, len)) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr = ss.ss_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
  if (::inet_ntop(ss.ss_family, addr, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

// A channel and the descriptor that wakes its event loop on cancellation.
class Channel {
 public:
  // Either member may be unset if Init stopped early, and each is released only when set.
  ~Channel() {
    if (channel_) ares_destroy(channel_);
    if (wake_ >= 0) ::close(wake_);
  }
  // Servers listed in the config take the place of resolv.conf, and ResolvConfPath is used only
  // when Servers is empty. A zero QueryTimeout or Tries leaves the c-ares default in place.
  Error Init(const ResolverConfig& config) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return base::ErrnoError("eventfd", errno);
    ares_options options{};
    int mask = ARES_OPT_FLAGS | ARES_OPT_LOOKUPS | ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
    options.flags = config.TCPOnly ? ARES_FLAG_USEVC : 0;
    // The c-ares lookup order: hosts file, then DNS, or DNS alone.
    std::string lookups = config.UseHostsFile ? "fb" : "b";
    options.lookups = lookups.data();
    options.udp_port = config.Port;
    options.tcp_port = config.Port;
    if (config.Servers.empty() && !config.ResolvConfPath.empty()) {
      mask |= ARES_OPT_RESOLVCONF;
      options.resolvconf_path = const_cast<char*>(config.ResolvConfPath.c_str());
    }
    if (config.QueryTimeout.count() > 0) {
      mask |= ARES_OPT_TIMEOUTMS;
      options.timeout = static_cast<int>(config.QueryTimeout.count());
    }
    if (config.Tries > 0) {
      mask |= ARES_OPT_TRIES;
      options.tries = config.Tries;
    }
    if (int rc = ares_init_options(&channel_, &options, mask); rc != ARES_SUCCESS) {
      // Reset so the destructor does not destroy a channel that failed to initialize.
      channel_ = nullptr;
      return Error::Detail(kDNSFailed, fmt::format("init: {}", ares_strerror(rc)));
    }
    if (!config.Servers.empty()) {
      std::string csv;
      for (const auto& s : config.Servers) {
        if (!csv.empty()) csv += ',';
        csv += s.find(':') != std::string::npos ? fmt::format("[{}]:{}", s, config.Port)
                                                : fmt::format("{}:{}", s, config.Port);
      }
      if (int rc = ares_set_servers_ports_csv(channel_, csv.c_str()); rc != ARES_SUCCESS) {
        return Error::Detail(kDNSFailed, fmt::format("servers {}: {}", csv, ares_strerror(rc)));
      }
    }
    return {};
  }
  ares_channel get() const { return channel_; }
  int wake() const { return wake_; }

 private:
  ares_channel channel_ = nullptr;
  int wake_ = -1;
};

}  // namespace

// True when the error wraps any of the four DNS sentinels.
bool IsDNSError(const Error& err) {
  return err.Is(kDNSNotFound) || err.Is(kDNSTimeout) || err.Is(kDNSTemporary) ||
         err.Is(kDNSFailed);
}

Resolver::Resolver(ResolverConfig config) : config_(std::move(config)) {}

Result<std::vector<std::string>> Resolver::LookupHost(const base::Context& ctx,
                                                      std::string_view host,
                                                      AddressFamily family) const {
  const std::string label = fmt::format("lookup {}", host);
  // IP literals skip resolution entirely and succeed even when the context has already ended.
  if (auto ip = canonicalIP(host)) return std::vector<std::string>{*ip};
  if (host.empty()) return Fail(Error::Wrap(label, kDNSNotFound));
  if (Error err = ctx.Err()) {
    // A deadline that has already passed is reported as kDNSTimeout; only a cancellation keeps the
    // context's own error.
    return Fail(Error::Wrap(label, err.Is(base::kCanceled) ? err : Error(kDNSTimeout)));
  }
  initOnce();
  // A new channel for each lookup, destroyed on return, so lookups share no c-ares state beyond
  // the one-time library init.
  Channel channel;
  if (Error err = channel.Init(config_)) return Fail(Error::Wrap(label, err));

  ares_addrinfo_hints hints{};
  hints.ai_family = family == AddressFamily::kIP4   ? AF_INET
                    : family == AddressFamily::kIP6 ? AF_INET6
                                                    : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  LookupState state;
  const std::string name(host);
  // state lives on this frame until return, and the callback writes into it. If the callback has
  // already run, done is set and the loop below is skipped.
  ares_getaddrinfo(channel.get(), name.c_str(), nullptr, &hints, onResult, &state);

  const int wake = channel.wake();
  // The callback only writes the eventfd. Poll then sees it readable and returns, and the next
  // pass finds ctx.Err() set.
  uint64_t callback = ctx.OnCancel([wake] {
    (void)::eventfd_write(wake, 1);  // The flag is set for good; a failed write changes nothing.
  });
  // channel was declared earlier, so this guard is destroyed first, and the callback is removed
  // before the eventfd it writes is closed.
  struct Unregister {
    const base::Context& ctx;
    uint64_t id;
    ~Unregister() { ctx.RemoveCallback(id); }
  } unregister{ctx, callback};

  Error ended;
  while (!state.done) {
    if (Error err = ctx.Err()) {
      ended = err.Is(base::kCanceled) ? err : Error(kDNSTimeout);
      ares_cancel(channel.get());  // Runs the callback with ARES_ECANCELLED.
      break;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // The bitmask says which of the reported sockets want reading or writing. Only those become
    // poll entries, and the eventfd is always appended last.
    const int bits = ares_getsock(channel.get(), socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM + 1];
    nfds_t count = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[count++] = pollfd{socks[i], events, 0};
    }
    fds[count++] = pollfd{wake, POLLIN, 0};
    // The wait is capped at 1s, or at the context's remaining time if shorter; 250ms left gives
    // {0, 250000}. ares_timeout lowers it further when a retry is due sooner.
    timeval maxWait{1, 0};
    if (auto left = ctx.Remaining()) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(*left).count();
      if (us < 1'000'000) maxWait = timeval{0, static_cast<suseconds_t>(us)};
    }
    timeval buf{};
    timeval* tv = ares_timeout(channel.get(), &maxWait, &buf);
    // Round up so the loop never wakes just before a time-out and spins.
    int64_t ms = tv->tv_sec * 1000 + (tv->tv_usec + 999) / 1000;
    int r = ::poll(fds, count, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
    // An interrupted poll just loops again. Any other poll failure cancels the query and ends the
    // lookup.
    if (r < 0 && errno != EINTR) {
      ended = base::ErrnoError("poll", errno);
      ares_cancel(channel.get());
      break;
    }
    bool any = false;
    // The eventfd, the last entry, is excluded by i + 1 < count; it only needs to wake the loop.
    for (nfds_t i = 0; r > 0 && i + 1 < count; ++i) {
      if (fds[i].revents == 0) continue;
      any = true;
      // Errors and hang-ups count as readable so that c-ares reads the socket and sees the failure
      // itself.
      const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = fds[i].revents & (POLLOUT | POLLERR);
      ares_process_fd(channel.get(), readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Lets the channel notice its own time-outs.
    if (!any) ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  if (ended) return Fail(Error::Wrap(label, ended));
  // kDNSFailed carries the c-ares message as detail, and the specific kinds are returned bare.
  if (state.status != ARES_SUCCESS) {
    const base::Sentinel& kind = kindOf(state.status);
    return Fail(Error::Wrap(label, &kind == &kDNSFailed
                                       ? Error::Detail(kind, ares_strerror(state.status))
                                       : Error(kind)));
  }
  // A successful lookup that yielded no printable address is reported as not found.
  if (state.addresses.empty()) return Fail(Error::Wrap(label, kDNSNotFound));
  return std::move(state.addresses);
}

}  // namespace inkrelay::net
