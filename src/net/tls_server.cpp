#include "net/tls_server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "net/server_connection.h"
#include "net/tls.h"
#include "platform/files.h"

namespace inkrelay::net {

using base::Error;
using base::Fail;
using base::Result;

struct TLSServerCredentials::Context {
  ~Context() { SSL_CTX_free(ctx); }
  SSL_CTX* ctx = nullptr;
};

TLSServerCredentials::TLSServerCredentials(std::unique_ptr<Context> context)
    : context_(std::move(context)) {}

TLSServerCredentials::~TLSServerCredentials() = default;

namespace {

// A chain of a few certificates takes a few KiB; anything near this is not one.
constexpr int64_t kMaxPEMBytes = 1 << 20;
// Bytes taken from either side at a time: one full TLS record.
constexpr size_t kChunkBytes = 16 * 1024;

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// What a non-blocking TLS call that did not finish waits for on the TCP
// socket (POLLIN or POLLOUT), given its SSL_get_error; 0 for a failure.
short tlsWaitsFor(int error) {
  if (error == SSL_ERROR_WANT_READ) return POLLIN;
  if (error == SSL_ERROR_WANT_WRITE) return POLLOUT;
  return 0;
}
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// The reason of the latest OpenSSL error, the queue cleared.
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

// Whether the latest PEM read failed only because no further block was there.
bool noMorePEM() {
  unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

// Why a PEM read found no certificate, the queue cleared.
std::string certificateFailure() {
  if (noMorePEM()) {
    ERR_clear_error();
    return "no PEM certificate";
  }
  return opensslReason();
}

// Supplies no passphrase, so an encrypted key fails to load rather than
// OpenSSL asking for one on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

BIOPtr memoryBIO(std::string_view text) {
  return BIOPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

std::string label(std::string_view what, const std::string& path) {
  std::string out = "load TLS " + std::string(what);
  if (!path.empty()) out += " " + path;
  return out;
}

// The server context for the PEM texts; the paths, when known, name them in errors.
Result<std::shared_ptr<const TLSServerCredentials>> makeCredentials(std::string_view certPEM,
                                                                    std::string_view keyPEM,
                                                                    const std::string& certPath,
                                                                    const std::string& keyPath) {
  InitOpenSSL();
  ERR_clear_error();
  const std::string certLabel = label("certificate", certPath);
  const std::string keyLabel = label("key", keyPath);
  auto fail = [](const std::string& context, std::string cause) {
    return Fail(Error::Text(context + ": " + cause));
  };

  BIOPtr certBio = memoryBIO(certPEM);
  if (!certBio) return fail(certLabel, "out of memory");
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr), X509_free);
  if (!leaf) return fail(certLabel, certificateFailure());
  std::vector<X509Ptr> chain;
  while (X509* c = PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr)) {
    chain.emplace_back(c, X509_free);
  }
  // The loop ends at the end of the text, or at a block that does not parse.
  if (!noMorePEM()) return fail(certLabel, opensslReason());
  ERR_clear_error();

  // OpenSSL's decoders call a text without any key merely "unsupported".
  if (keyPEM.find("PRIVATE KEY-----") == std::string_view::npos) {
    return fail(keyLabel, "no PEM private key");
  }
  BIOPtr keyBio = memoryBIO(keyPEM);
  if (!keyBio) return fail(keyLabel, "out of memory");
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
  if (!key) {
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_BAD_PASSWORD_READ) {
      ERR_clear_error();
      return fail(keyLabel, "the key is encrypted; a server key must be stored unencrypted");
    }
    return fail(keyLabel, opensslReason());
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    std::string text = "TLS key";
    if (!keyPath.empty()) text += " " + keyPath;
    text += " does not match certificate";
    if (!certPath.empty()) text += " " + certPath;
    return Fail(Error::Text(text));
  }

  auto context = std::make_unique<TLSServerCredentials::Context>();
  context->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* ctx = context->ctx;
  if (ctx == nullptr) return fail("make TLS server context", opensslReason());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Renegotiation only lets a client make the server redo costly handshakes.
  // A client that ends its stream without a close_notify has ended its
  // request stream all the same: HTTP framing tells a cut-off request.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let a relay hand over whatever the socket takes; idle
  // connections give their record buffers back.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Tickets resume sessions without server memory; a session cache would grow
  // with every client.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return fail(certLabel, opensslReason());
  for (const X509Ptr& c : chain) {
    if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) return fail(certLabel, opensslReason());
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return fail(keyLabel, opensslReason());
  return std::make_shared<const TLSServerCredentials>(std::move(context));
}

// A BIO over a non-blocking socket. OpenSSL's own socket BIO writes with
// write(2), which raises SIGPIPE when the client has gone; send(2) with
// MSG_NOSIGNAL gives EPIPE instead.
struct SocketIO {
  int fd = -1;
  bool eof = false;
};

int socketRead(BIO* bio, char* data, size_t len, size_t* got) {
  auto* io = static_cast<SocketIO*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(io->fd, data, len, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      io->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

int socketWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* io = static_cast<SocketIO*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(io->fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

long socketCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      // Lets OpenSSL tell the client's end of stream from a failure.
      return static_cast<SocketIO*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m =
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "inkrelay server socket");
    BIO_meth_set_write_ex(m, socketWrite);
    BIO_meth_set_read_ex(m, socketRead);
    BIO_meth_set_ctrl(m, socketCtrl);
    return m;
  }();
  return method;
}

// An owned descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

}  // namespace

Result<std::shared_ptr<const TLSServerCredentials>> TLSServerCredentialsFromPEM(
    std::string_view certPEM, std::string_view keyPEM) {
  return makeCredentials(certPEM, keyPEM, "", "");
}

Result<std::shared_ptr<const TLSServerCredentials>> LoadTLSServerCredentials(
    platform::FileSystem& fs, const std::string& certPath, const std::string& keyPath) {
  auto cert = platform::readFileBounded(fs, certPath, kMaxPEMBytes);
  if (!cert) return Fail(Error::Wrap("load TLS certificate", cert.error()));
  auto key = platform::readFileBounded(fs, keyPath, kMaxPEMBytes);
  if (!key) return Fail(Error::Wrap("load TLS key", key.error()));
  return makeCredentials(*cert, *key, certPath, keyPath);
}

struct TLSFront::State {
  std::mutex mu;
  std::condition_variable cv;  // a relay ended
  bool closed = false;         // Guarded by mu.
  // Every running relay. Guarded by mu.
  std::list<std::shared_ptr<Relay>> relays;
  std::vector<pthread_t> finished;  // Ended relay threads to join. Guarded by mu.
};

// One connection: the handshake on the TCP socket, then the copying between
// the TLS stream and the front's end of the socket pair. Both descriptors are
// non-blocking; every wait polls them with the wake-up descriptor, which
// Stop and the clock's steps make readable.
class TLSFront::Relay {
 public:
  Relay(platform::Clock& clock, SSL_CTX* ctx, const TLSFrontOptions& options,
        std::unique_ptr<DeadlineSocket> tcp, int pair, int wake, TimePoint handshakeDeadline)
      : clock_(clock),
        ctx_(ctx),
        options_(options),
        tcp_(std::move(tcp)),
        pair_(pair),
        wake_(wake),
        handshakeDeadline_(handshakeDeadline) {}

  // Runs the connection to its end and closes both descriptors.
  void Run();
  // Ends the relay at once; any thread, never blocks.
  void Stop() {
    stopped_.store(true);
    // A full counter is readable anyway.
    (void)::eventfd_write(wake_.get(), 1);
  }

  std::list<std::shared_ptr<Relay>>::iterator self;  // in State::relays. Guarded by State::mu.

 private:
  bool handshake();
  // Copies until both sides are done; false when it had to cut the connection.
  bool pump();
  // Waits until one of fds has events, the relay is stopped or the deadline
  // passes; true only for the first.
  bool wait(pollfd (&fds)[2], TimePoint deadline);

  platform::Clock& clock_;
  SSL_CTX* const ctx_;
  const TLSFrontOptions& options_;
  std::unique_ptr<DeadlineSocket> tcp_;  // held for its descriptor, which the relay polls itself
  Descriptor pair_;
  Descriptor wake_;
  const TimePoint handshakeDeadline_;
  std::atomic<bool> stopped_{false};
  SocketIO io_;
  std::unique_ptr<SSL, SSLFree> ssl_;
};

void TLSFront::Relay::Run() {
  bool clean;
  {
    platform::StepListener steps(clock_, [w = wake_.get()] {
      // As in Stop.
      (void)::eventfd_write(w, 1);
    });
    clean = handshake() && pump();
  }
  if (clean) {
    // The close_notify is out. What the client sent meanwhile is read away
    // first: closing with unread bytes resets the connection, which can
    // destroy the reply before the client has read it.
    tcp_->ShutdownWrite();
    char sink[4096];
    for (int i = 0; i < 16 && ::recv(tcp_->NativeHandle(), sink, sizeof sink, 0) > 0; ++i) {
    }
  }
  ERR_clear_error();
  ssl_.reset();
  tcp_.reset();
  pair_.reset();
}

bool TLSFront::Relay::wait(pollfd (&fds)[2], TimePoint deadline) {
  for (;;) {
    if (stopped_.load()) return false;
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - clock_.Steady();
      if (left <= std::chrono::nanoseconds::zero()) return false;
      // Rounded up, so the poll never wakes just before the deadline and spins.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    pollfd all[3] = {fds[0], fds[1], {wake_.get(), POLLIN, 0}};
    int r = ::poll(all, 3, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (all[2].revents != 0) {
      // A stop or a step of the clock: take the count, then look again.
      uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
      continue;
    }
    if (all[0].revents != 0 || all[1].revents != 0) {
      fds[0].revents = all[0].revents;
      fds[1].revents = all[1].revents;
      return true;
    }
  }
}

bool TLSFront::Relay::handshake() {
  ssl_.reset(SSL_new(ctx_));
  if (!ssl_) return false;
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) return false;
  io_.fd = tcp_->NativeHandle();
  BIO_set_data(bio, &io_);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_.get(), bio, bio);
  SSL_set_accept_state(ssl_.get());
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_.get());
    if (r == 1) return true;
    const short events = tlsWaitsFor(SSL_get_error(ssl_.get(), r));
    if (events == 0) return false;
    // The server hangs up on a connection it no longer wants (shutting down,
    // or making room for others) without waiting for the handshake.
    pollfd fds[2] = {{tcp_->NativeHandle(), events, 0}, {pair_.get(), 0, 0}};
    if (!wait(fds, handshakeDeadline_) || fds[1].revents != 0) return false;
  }
}

bool TLSFront::Relay::pump() {
  SSL* ssl = ssl_.get();
  const int tcp = tcp_->NativeHandle();
  const int pair = pair_.get();
  // Client to server: decrypted bytes on their way into the pair.
  std::vector<uint8_t> up(kChunkBytes);
  size_t upBegin = 0, upEnd = 0;
  // Server to client: bytes from the pair on their way into TLS records. A
  // write that has to wait is retried with the same bytes, as OpenSSL requires.
  std::vector<uint8_t> down(kChunkBytes);
  size_t downBegin = 0, downEnd = 0;
  bool clientEnded = false;  // the TLS stream has ended
  bool pairShut = false;     // ... and the server has been told so
  bool serverEnded = false;  // the server has sent its last byte
  bool serverGone = false;   // the server has closed its end: nobody reads the pair
  bool closeSent = false;    // the close_notify is written
  TimePoint deadline = kNoDeadline;
  for (;;) {
    short tcpEvents = 0;
    short pairEvents = 0;
    bool progress = false;

    // Before any poll, SSL_read drains what OpenSSL already holds; polling the
    // socket for bytes that are already inside SSL would wait forever.
    if (!clientEnded && !serverGone && upBegin == upEnd) {
      size_t n = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl, up.data(), up.size(), &n) == 1) {
        upBegin = 0;
        upEnd = n;
        progress = true;
      } else {
        const int error = SSL_get_error(ssl, 0);
        if (error == SSL_ERROR_ZERO_RETURN) {
          clientEnded = true;
          progress = true;
        } else if (const short waits = tlsWaitsFor(error)) {
          tcpEvents |= waits;
        } else {
          return false;
        }
      }
    }
    if (serverGone) upBegin = upEnd;  // nobody is left to take it
    if (upBegin < upEnd) {
      ssize_t n = ::send(pair, up.data() + upBegin, upEnd - upBegin, MSG_NOSIGNAL);
      if (n > 0) {
        upBegin += static_cast<size_t>(n);
        progress = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pairEvents |= POLLOUT;
      } else if (errno == EPIPE || errno == ECONNRESET) {
        serverGone = true;
        progress = true;
      } else if (errno == EINTR) {
        progress = true;
      } else {
        return false;
      }
    }
    if (clientEnded && upBegin == upEnd && !pairShut) {
      // Only fails once the server is gone, which the next poll shows.
      (void)::shutdown(pair, SHUT_WR);
      pairShut = true;
    }

    if (!serverEnded && downBegin == downEnd) {
      ssize_t n = ::recv(pair, down.data(), down.size(), 0);
      if (n > 0) {
        downBegin = 0;
        downEnd = static_cast<size_t>(n);
        progress = true;
      } else if (n == 0) {
        serverEnded = true;
        progress = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pairEvents |= POLLIN;
      } else if (errno == EINTR) {
        progress = true;
      } else {
        return false;
      }
    }
    if (downBegin < downEnd) {
      size_t n = 0;
      ERR_clear_error();
      if (SSL_write_ex(ssl, down.data() + downBegin, downEnd - downBegin, &n) == 1) {
        downBegin += n;
        progress = true;
      } else {
        if (const short waits = tlsWaitsFor(SSL_get_error(ssl, 0))) {
          tcpEvents |= waits;
        } else {
          return false;
        }
      }
    }
    if (serverEnded && downBegin == downEnd && !closeSent) {
      ERR_clear_error();
      int r = SSL_shutdown(ssl);
      if (r >= 0) {
        closeSent = true;
        progress = true;
      } else {
        if (const short waits = tlsWaitsFor(SSL_get_error(ssl, r))) {
          tcpEvents |= waits;
        } else {
          return false;
        }
      }
    }

    if (closeSent && (serverGone || pairShut)) return true;
    // From the server's last byte on, the client gets a bounded time to take the rest.
    if ((serverEnded || serverGone) && deadline == kNoDeadline &&
        options_.CloseTimeout.count() > 0) {
      deadline = DeadlineAfter(clock_, options_.CloseTimeout);
    }
    if (progress) continue;
    // The pair stays in the poll set for its hang-up until the server is gone.
    pollfd fds[2] = {{tcp, tcpEvents, 0}, {serverGone ? -1 : pair, pairEvents, 0}};
    if (!wait(fds, deadline)) return false;
    // A reset or a dead TCP connection: nothing more can pass either way.
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return false;
    if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) serverGone = true;
  }
}

TLSFront::TLSFront(platform::Clock& clock, std::shared_ptr<const TLSServerCredentials> credentials,
                   TLSFrontOptions options)
    : clock_(clock),
      credentials_(std::move(credentials)),
      options_(options),
      state_(std::make_shared<State>()) {}

TLSFront::~TLSFront() {
  Close();
  std::vector<pthread_t> finished;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->relays.empty(); });
    finished.swap(state_->finished);
  }
  for (pthread_t t : finished) ::pthread_join(t, nullptr);
}

AcceptWrap TLSFront::Wrap() {
  return [this](Accepted tcp) { return wrap(std::move(tcp)); };
}

void TLSFront::joinFinished() {
  std::vector<pthread_t> finished;
  {
    std::lock_guard lock(state_->mu);
    finished.swap(state_->finished);
  }
  // These threads have left the relay; joining only reaps them.
  for (pthread_t t : finished) ::pthread_join(t, nullptr);
}

Result<Accepted> TLSFront::wrap(Accepted tcp) {
  joinFinished();
  // The handshake's time starts now, not when the relay thread gets to run.
  const TimePoint handshakeDeadline = options_.HandshakeTimeout.count() > 0
                                          ? DeadlineAfter(clock_, options_.HandshakeTimeout)
                                          : kNoDeadline;
  std::lock_guard lock(state_->mu);
  if (state_->closed) return Fail(Error::Text("tls: front closed"));
  if (state_->relays.size() >= std::max<size_t>(options_.MaxConnections, 1)) {
    return Fail(Error::Text("tls: too many connections"));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(base::ErrnoError("tls: eventfd", errno));
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) < 0) {
    int e = errno;
    ::close(wake);
    return Fail(base::ErrnoError("tls: socketpair", e));
  }
  auto inner = DeadlineSocket::Adopt(ends[0], clock_);
  if (!inner) {
    ::close(ends[1]);
    ::close(wake);
    return Fail(inner.error());
  }
  auto relay = std::make_shared<Relay>(clock_, credentials_->context_->ctx, options_,
                                       std::move(tcp.Socket), ends[1], wake, handshakeDeadline);
  state_->relays.push_front(relay);
  relay->self = state_->relays.begin();
  auto thread = StartThread("tls-relay", [state = state_, relay] {
    relay->Run();
    std::lock_guard lock(state->mu);
    state->relays.erase(relay->self);
    state->finished.push_back(::pthread_self());
    state->cv.notify_all();
  });
  if (!thread) {
    state_->relays.erase(relay->self);
    return Fail(thread.error());
  }
  return Accepted{std::move(*inner), std::move(tcp.RemoteAddr), std::move(tcp.LocalAddr)};
}

Error TLSFront::Shutdown(const base::Context& ctx) {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mu);
    state->closed = true;
  }
  uint64_t id = ctx.OnCancel([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  bool drained;
  {
    std::unique_lock lock(state->mu);
    auto deadline = ctx.Deadline();
    while (!state->relays.empty() && !ctx.Done()) {
      if (deadline) {
        state->cv.wait_until(lock, *deadline);
      } else {
        state->cv.wait(lock);
      }
    }
    drained = state->relays.empty();
  }
  ctx.RemoveCallback(id);
  joinFinished();
  if (drained) return {};
  Close();
  return ctx.Err();
}

void TLSFront::Close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  for (const auto& relay : state_->relays) relay->Stop();
}

}  // namespace inkrelay::net
