/*
 * Provides client-side TLS over the program's own Stream type, plus the dialers that open TCP
 * connections for HTTP. A custom OpenSSL BIO routes every record through a Stream, so the
 * handshake and later reads and writes obey that stream's deadlines and interrupter. The stream's
 * own error is kept for reporting. CertPool keeps its certificates in a shared Certs object whose
 * X509 store is built once, at the first handshake that uses it. ResolvingDial turns a host into
 * addresses and tries them in turn, and HTTPDialer picks plain TCP or TLS by scheme on top of it.
 */
#include "net/tls.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <mutex>

#include "net/sockaddr.h"

namespace inkrelay::net {

using base::Error;
using base::Fail;
using base::Result;

struct CertPool::Certs {
  std::vector<X509*> list;
  std::once_flag storeOnce;
  X509_STORE* store = nullptr;  // made by Store, once
  ~Certs() {
    for (X509* c : list) X509_free(c);
    X509_STORE_free(store);
  }

  // The store every handshake that trusts this pool verifies against, made at
  // the first of them: the system's roots are read then and never again, which
  // on the device spares each heartbeat a parse of the whole bundle. None when
  // OpenSSL is out of memory.
  X509_STORE* Store(bool system) {
    // call_once makes concurrent first handshakes build a single store; every later call returns
    // whatever pointer that first run set.
    std::call_once(storeOnce, [&] {
      store = X509_STORE_new();
      if (!store) return;
      // Without loadable system roots the pool is simply empty.
      if (system) (void)X509_STORE_set_default_paths(store);
      ERR_clear_error();
      // X509_STORE_add_cert takes its own reference, so the store and the list each release theirs
      // in ~Certs. Results go unchecked, and the queue is cleared so no stale entry reaches a
      // later opensslReason.
      for (X509* cert : list) X509_STORE_add_cert(store, cert);
      ERR_clear_error();
    });
    return store;
  }
};

namespace {

// The latest OpenSSL error queue entry as text, the queue cleared.
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  // With no queued error the text is "unknown error"; a code without a reason string gives
  // "unknown".
  std::string out = code ? ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "unknown"
                         : "unknown error";
  ERR_clear_error();
  return out;
}

bool isIPLiteral(const std::string& host) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // True exactly when IPSockAddr accepts host as an address; the port and the filled address are
  // thrown away.
  return IPSockAddr(host, 0, ss, len);
}

// Sorts OpenSSL's verification results into the kinds callers tell apart.
const base::Sentinel& verifyKind(long result) {
  // For example, X509_V_ERR_CERT_HAS_EXPIRED maps to kTLSCertificateTime, while any code not
  // listed falls to kTLSVerification.
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kTLSUnknownAuthority;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return kTLSCertificateTime;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return kTLSHostname;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
      return kTLSCertificateInvalid;
    default:
      return kTLSVerification;
  }
}

// An OpenSSL BIO over one of our Streams, so the handshake and the records
// honour the stream's deadlines and interruption.
struct BioTarget {
  Stream* stream = nullptr;
  Error last;  // the stream's error behind the latest failed call
};

int bioWrite(BIO* bio, const char* data, size_t len, size_t* written) {
  auto* t = static_cast<BioTarget*>(BIO_get_data(bio));
  // Retry flags stay cleared because the stream blocks within its own deadlines. Every failure
  // reported to OpenSSL is therefore final, and its cause is kept in last.
  BIO_clear_retry_flags(bio);
  iovec part{const_cast<char*>(data), len};
  auto n = t->stream->WriteSome(std::span<const iovec>(&part, 1));
  if (!n) {
    t->last = n.error();
    return 0;
  }
  *written = *n;
  return 1;
}

int bioRead(BIO* bio, char* data, size_t len, size_t* read) {
  auto* t = static_cast<BioTarget*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  auto n = t->stream->ReadSome(std::span<uint8_t>(reinterpret_cast<uint8_t*>(data), len));
  if (!n) {
    t->last = n.error();
    return 0;
  }
  *read = *n;
  // A zero-byte read, the stream's end, returns 0 with no error stored, which TLSSession::ReadSome
  // then turns into an end of stream.
  return *n > 0 ? 1 : 0;
}

// Only flushes succeed, as writes go straight to the stream; every other control, including
// pending and end-of-file queries, answers 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* streamMethod() {
  // Built on the first call and shared by every session; static initialization runs the lambda
  // only once, even under concurrent first calls.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "inkrelay stream");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    return m;
  }();
  return method;
}

struct SSLCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

}  // namespace

void InitOpenSSL() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Nothing to do about a failure here: the first TLS call reports it.
    (void)OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  });
}

CertPool::~CertPool() = default;

std::shared_ptr<const CertPool> CertPool::System() {
  // The private constructor keeps std::make_shared out, hence the explicit new. Each call gets its
  // own Certs and so its own store.
  return std::shared_ptr<const CertPool>(new CertPool(true, std::make_shared<Certs>()));
}

std::shared_ptr<const CertPool> CertPool::Empty() {
  return std::shared_ptr<const CertPool>(new CertPool(false, std::make_shared<Certs>()));
}

Result<std::shared_ptr<const CertPool>> CertPool::WithPEM(std::string_view pem, int* added) const {
  InitOpenSSL();
  auto certs = std::make_shared<Certs>();
  // The certificates are shared with this pool by reference count, so each Certs frees only its
  // own references; the new Certs also builds its own store.
  for (X509* c : certs_->list) {
    X509_up_ref(c);
    certs->list.push_back(c);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return Fail(Error::Text("read PEM: out of memory"));
  int count = 0;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs->list.push_back(c);
    ++count;
  }
  // The loop ends on "no start line" once the text is used up; that is no error.
  ERR_clear_error();
  if (added) *added = count;
  return std::shared_ptr<const CertPool>(new CertPool(system_, std::move(certs)));
}

std::vector<std::string> CertPool::Subjects() const {
  std::vector<std::string> out;
  for (X509* c : certs_->list) {
    // The memory BIO's data pointer lives only as long as the BIO, so the subject is copied out
    // before the BIO is freed at the end of the iteration.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(c), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    out.emplace_back(data, static_cast<size_t>(len));
  }
  return out;
}

// One client session: the SSL object, the BIO target it reads and writes
// through, and the raw stream below.
class TLSSession final : public Stream {
 public:
  static Result<std::unique_ptr<TLSSession>> Connect(const base::Context& ctx,
                                                     std::unique_ptr<Stream> raw,
                                                     const std::string& host,
                                                     const TLSConfig& config);

  Result<size_t> ReadSome(std::span<uint8_t> buf) override {
    size_t got = 0;
    // Cleared first, so a stream error from an earlier call is not reported for this one.
    target_->last = {};
    if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &got) == 1) return got;
    int e = SSL_get_error(ssl_.get(), 0);
    // A clean close_notify gives 0. Otherwise a stored stream error, such as a deadline's
    // kTimeout, wins over OpenSSL's own reason.
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (target_->last) return Fail(target_->last);
    if (e == SSL_ERROR_SYSCALL) return size_t{0};  // the peer closed without close_notify
    return Fail(Error::Text("tls: read: " + opensslReason()));
  }
  Result<size_t> WriteSome(std::span<const iovec> parts) override {
    for (const iovec& p : parts) {
      // Only the first non-empty part is written and its count returned; an empty span, or one
      // with only empty parts, returns 0.
      if (p.iov_len == 0) continue;
      size_t written = 0;
      target_->last = {};
      if (SSL_write_ex(ssl_.get(), p.iov_base, p.iov_len, &written) == 1) return written;
      if (target_->last) return Fail(target_->last);
      return Fail(Error::Text("tls: write: " + opensslReason()));
    }
    return size_t{0};
  }
  // All bytes pass through raw_ via the BIO, so deadlines and interruption apply there.
  void SetReadDeadline(TimePoint d) override { raw_->SetReadDeadline(d); }
  void SetWriteDeadline(TimePoint d) override { raw_->SetWriteDeadline(d); }
  void SetDeadlinesFrom(const base::Context& ctx) override { raw_->SetDeadlinesFrom(ctx); }
  std::function<void()> Interrupter() override { return raw_->Interrupter(); }

 private:
  // raw_ is declared before target_ and so is built first, letting target_ point at it. ssl_,
  // declared last, is destroyed first, while the BIO's target and stream still exist.
  TLSSession(std::unique_ptr<Stream> raw) : raw_(std::move(raw)), target_(new BioTarget{raw_.get(), {}}) {}

  std::unique_ptr<Stream> raw_;
  std::unique_ptr<BioTarget> target_;
  std::unique_ptr<SSL_CTX, SSLCtxFree> ctx_;
  std::unique_ptr<SSL, SSLFree> ssl_;
};

Result<std::unique_ptr<TLSSession>> TLSSession::Connect(const base::Context& ctx,
                                                        std::unique_ptr<Stream> raw,
                                                        const std::string& host,
                                                        const TLSConfig& config) {
  InitOpenSSL();
  const std::string label = "tls: " + host;
  auto fail = [&](Error cause) { return Fail(Error::Wrap(label, std::move(cause))); };
  std::unique_ptr<TLSSession> s(new TLSSession(std::move(raw)));
  // Each session has its own context; only the trust store is shared, and SSL_CTX_set1_cert_store
  // adds a reference to it.
  s->ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!s->ctx_) return fail(Error::Detail(kTLSHandshake, opensslReason()));
  SSL_CTX* c = s->ctx_.get();
  SSL_CTX_set_min_proto_version(c, config.MinVersion == TLSVersion::k13 ? TLS1_3_VERSION
                                                                         : TLS1_2_VERSION);
  // A reply ends at its length or at the closed connection; a missing
  // close_notify is not a failure of ours to report.
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // With no callback, a failed chain check aborts SSL_connect, and the reason is read back below
  // through SSL_get_verify_result.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  std::shared_ptr<const CertPool> roots = config.Roots ? config.Roots : CertPool::System();
  X509_STORE* store = roots->certs_->Store(roots->system_);
  if (!store) return fail(Error::Detail(kTLSHandshake, "no trust store"));
  SSL_CTX_set1_cert_store(c, store);

  s->ssl_.reset(SSL_new(c));
  if (!s->ssl_) return fail(Error::Detail(kTLSHandshake, opensslReason()));
  SSL* ssl = s->ssl_.get();
  // An IP literal is matched against the certificate's IP entries and sent without SNI. A name is
  // both sent as SNI and required as the certificate's host.
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  BIO* bio = BIO_new(streamMethod());
  if (!bio) return fail(Error::Detail(kTLSHandshake, opensslReason()));
  BIO_set_data(bio, s->target_.get());
  BIO_set_init(bio, 1);
  // The same BIO serves both directions, and the SSL object takes ownership of it.
  SSL_set_bio(ssl, bio, bio);

  // The context's deadline bounds the handshake, and its cancellation interrupts the raw stream.
  // Both are undone right after, so later reads and writes carry no handshake deadline.
  s->raw_->SetDeadlinesFrom(ctx);
  uint64_t callback = ctx.OnCancel(s->raw_->Interrupter());
  const int rc = SSL_connect(ssl);
  ctx.RemoveCallback(callback);
  s->raw_->SetReadDeadline(kNoDeadline);
  s->raw_->SetWriteDeadline(kNoDeadline);
  if (rc == 1) return s;

  // Causes are checked in order: the context's cancellation or expiry, then a certificate refusal,
  // then the stream's own error, and last OpenSSL's reason. Each branch clears the queue so its
  // entries do not leak into later error texts.
  if (Error err = ctx.Err()) {
    ERR_clear_error();
    return fail(err);
  }
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return fail(Error::Detail(verifyKind(verify), X509_verify_cert_error_string(verify)));
  }
  if (s->target_->last) {
    ERR_clear_error();
    return fail(s->target_->last);
  }
  return fail(Error::Detail(kTLSHandshake, opensslReason()));
}

Result<std::unique_ptr<Stream>> TLSClient(const base::Context& ctx, std::unique_ptr<Stream> raw,
                                          const std::string& serverName, const TLSConfig& config) {
  auto s = TLSSession::Connect(ctx, std::move(raw), serverName, config);
  if (!s) return Fail(s.error());
  return std::unique_ptr<Stream>(std::move(*s));
}

ContextDial ResolvingDial(std::shared_ptr<const Resolver> resolver, platform::Clock& clock,
                          std::chrono::nanoseconds connectTimeout,
                          std::chrono::nanoseconds keepAlive) {
  return [resolver = std::move(resolver), &clock, connectTimeout, keepAlive](
             const base::Context& ctx, std::string_view network, const std::string& host,
             uint16_t port) -> Result<std::unique_ptr<Stream>> {
    // "tcp4" and "tcp6" restrict the lookup to one family; "tcp" and any other value allow both.
    const AddressFamily family = network == "tcp4"   ? AddressFamily::kIP4
                                 : network == "tcp6" ? AddressFamily::kIP6
                                                     : AddressFamily::kIP;
    auto addresses = resolver->LookupHost(ctx, host, family);
    if (!addresses) return Fail(addresses.error());
    Error first;
    for (const std::string& ip : *addresses) {
      // Each address gets its own child context, timed when connectTimeout is positive, and
      // cancelled right after the attempt to release it.
      auto attempt = connectTimeout.count() > 0 ? clock.WithTimeout(ctx, connectTimeout)
                                                : base::Context::WithCancel(ctx);
      auto sock = DialTCP(attempt.ctx, clock, ip, port);
      attempt.cancel();
      if (sock) {
        if (keepAlive.count() > 0) {
          const int on = 1;
          // Whole seconds, at least one: 1500ms gives 1, and 500ms truncates to 0, which is raised
          // to 1. The same value serves as both the idle time and the probe interval.
          const int secs = static_cast<int>(
              std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
          const int fd = (*sock)->NativeHandle();
          // Probes only help notice a dead peer sooner; a refusal changes nothing else.
          (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
          (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
          (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
        }
        return std::unique_ptr<Stream>(std::move(*sock));
      }
      // Only the first failure is kept, and the loop stops early once the caller's context is
      // done.
      if (!first) first = sock.error();
      if (ctx.Done()) break;
    }
    return Fail(first);
  };
}

Dialer HTTPDialer(ContextDial dial, TLSConfig tls) {
  return [dial = std::move(dial), tls = std::move(tls)](
             const base::Context& ctx, const DialTarget& target) -> Result<std::unique_ptr<Stream>> {
    // Any other scheme is refused before anything is dialled.
    if (target.Scheme != "http" && target.Scheme != "https") {
      return Fail(Error::Text("dial " + target.Scheme + ": no transport for this scheme"));
    }
    auto conn = dial(ctx, "tcp", target.Host, target.Port);
    if (!conn) return Fail(conn.error());
    // For https, the connection is dialled the same way and then handshaken against target.Host,
    // which is also the name the certificate must carry.
    if (target.Scheme == "http") return conn;
    return TLSClient(ctx, std::move(*conn), target.Host, tls);
  };
}

}  // namespace inkrelay::net
