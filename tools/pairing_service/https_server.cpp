/*
 * Runs a TLS server on the loopback interface. The constructor loads the certificate chain and key
 * into one SSL_CTX, binds, listens and then starts an acceptor thread. Each accepted socket gets
 * its own worker thread, which does the handshake, parses one HTTP request with Beast through a
 * small adapter over SSL_read_ex, records it, asks the handler for a Reply and writes it. All
 * shared state lives in Impl under one mutex. Stop sets the stopping flag, shuts down every socket
 * to wake blocked threads, and joins the acceptor before the workers.
 */
#include "pairing_service/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace inkrelay::tools {

namespace http = boost::beast::http;

// This is a linear scan that returns the first match, so a missing header and one sent with an
// empty value both give "".
std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

namespace {

// Setup failures in the constructor are fatal, so tests never run against a half-built server.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "loopback https server: %s\n", what);
  std::abort();
}

// Beast's synchronous read concept over an accepted TLS session.
class SSLReadStream {
 public:
  explicit SSLReadStream(SSL* ssl) : ssl_(ssl) {}
  // Fills only the first non-empty buffer, with one SSL_read_ex call. Any failure, including the 5
  // s receive timeout set in serve, is reported as eof, which makes http::read stop.
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      size_t got = 0;
      if (SSL_read_ex(ssl_, b.data(), b.size(), &got) == 1) return got;
      ec = boost::asio::error::eof;
      return 0;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    return read_some(buffers, ec);
  }

 private:
  SSL* ssl_;
};

// Codes without a case still get a reason phrase, for example 500 goes out as "HTTP/1.1 500
// Status".
const char* statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Holds the state shared by the acceptor, the workers and the public methods. Every field marked
// as guarded is read and written only while holding mu.
struct LoopbackHTTPSServer::Impl {
  Handler handler;
  SSL_CTX* ctx = nullptr;
  int listenFd = -1;
  std::thread acceptor;
  mutable std::mutex mu;
  std::condition_variable stopCv;
  bool stopping = false;                     // Guarded by mu.
  std::vector<RecordedRequest> requests;     // Guarded by mu.
  std::vector<std::thread> workers;          // Guarded by mu.
  std::vector<int> openFds;                  // Guarded by mu.
  // Counts every accepted socket before any handshake, so a client that rejects the certificate
  // still adds one.
  int connections = 0;                       // Guarded by mu.

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // The lock is taken after accept4 returns, so a connection that races with Stop is closed
      // here instead of getting a worker that Stop would never see.
      std::lock_guard lock(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      ++connections;
      openFds.push_back(fd);
      // Workers are kept rather than detached, so Stop can join them all.
      workers.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // OpenSSL writes to the socket itself: a client that hangs up mid-handshake
    // (as one that refuses the certificate does) must give this thread EPIPE,
    // not kill the test process that hosts the server.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Without these timeouts, a client that connects and never speaks would hold the handshake,
    // and therefore Stop's join, forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) exchange(ssl);
    // Clears this thread's OpenSSL error queue, so errors from a failed handshake or read do not
    // carry into later calls on the same thread.
    ERR_clear_error();
    SSL_free(ssl);
    // The fd is removed from the list and closed under the same lock, so Stop never shuts down a
    // descriptor number the kernel has already handed to another socket.
    std::lock_guard lock(mu);
    std::erase(openFds, fd);
    ::close(fd);
  }

  void exchange(SSL* ssl) {
    SSLReadStream stream(ssl);
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // 1 << 20 is 1048576 bytes. A larger body fails the read, and the client gets no reply.
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec) return;
    RecordedRequest req;
    auto& msg = parser.get();
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    for (const auto& f : msg) req.Headers.emplace_back(f.name_string(), f.value());
    req.Body = msg.body();
    {
      // The request is recorded before the handler runs, so it shows up even when the reply is
      // delayed, dropped or cut short by Stop.
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    Reply reply = handler(req);
    {
      std::unique_lock lock(mu);
      // The predicate returns at once if Stop has already run, and otherwise the wait ends either
      // after Delay or at Stop's notify_all. A zero Delay does not block.
      stopCv.wait_for(lock, reply.Delay, [&] { return stopping; });
      if (stopping) return;
    }
    // The worker returns without writing. serve then frees the session and closes the socket, so
    // the client sees the connection end with no response.
    if (reply.Close) return;
    // For example, Status 503 with Body "{}" becomes "HTTP/1.1 503 Service Unavailable", then
    // Content-Length: 2, then the body.
    std::string out = "HTTP/1.1 " + std::to_string(reply.Status) + " " + statusText(reply.Status) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(reply.Body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.Body;
    size_t written = 0;
    // A client that went away is no concern of the stand-in.
    (void)SSL_write_ex(ssl, out.data(), out.size(), &written);
    (void)SSL_shutdown(ssl);
  }
};

LoopbackHTTPSServer::LoopbackHTTPSServer(IssuedCert cert, Handler handler, uint16_t port,
                                         ServerTLS tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // The flag keeps the host's OpenSSL configuration file from changing the server's settings.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx) die("SSL_CTX_new");
  if (tls == ServerTLS::kLegacyOnly) {
    // The old versions sign their handshakes with SHA-1, which OpenSSL allows
    // only at security level 0.
    SSL_CTX_set_security_level(impl_->ctx, 0);
    // Limits the server to TLS 1.0 through 1.1.
    if (SSL_CTX_set_min_proto_version(impl_->ctx, TLS1_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(impl_->ctx, TLS1_1_VERSION) != 1) {
      die("legacy protocol versions");
    }
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(
      BIO_new_mem_buf(cert.CertPEM.data(), static_cast<int>(cert.CertPEM.size())), BIO_free);
  // The first certificate in CertPEM is the leaf. SSL_CTX_use_certificate keeps its own reference,
  // so the local one is freed here.
  X509* leaf = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr);
  if (!leaf || SSL_CTX_use_certificate(impl_->ctx, leaf) != 1) die("certificate");
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    SSL_CTX_add_extra_chain_cert(impl_->ctx, extra);  // takes ownership
  }
  // The read that ends the chain loop at the end of the data leaves an error on the queue.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(
      BIO_new_mem_buf(cert.KeyPEM.data(), static_cast<int>(cert.KeyPEM.size())), BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr);
  if (!key || SSL_CTX_use_PrivateKey(impl_->ctx, key) != 1) die("private key");
  EVP_PKEY_free(key);

  impl_->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl_->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Only the loopback address is bound, so the server cannot be reached from other hosts.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listenFd, 64) != 0) {
    die("listen");
  }
  // With port 0 the kernel picks the port, and getsockname reads back which one, so Port() reports
  // the real value.
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, once the context, socket and port_ are ready.
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
}

LoopbackHTTPSServer::~LoopbackHTTPSServer() {
  Stop();
  // Stop has joined every worker by now, so no SSL object made from ctx is still in use.
  SSL_CTX_free(impl_->ctx);
}

// A second call returns early because stopping is already set, which lets the destructor call it
// again after an explicit Stop.
void LoopbackHTTPSServer::Stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes the accept call and every connection blocked in a read.
    ::shutdown(impl_->listenFd, SHUT_RDWR);
    for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->stopCv.notify_all();
  // The acceptor is joined first so no new worker can be added after the list is swapped out
  // below.
  impl_->acceptor.join();
  {
    std::lock_guard lock(impl_->mu);
    // Workers are joined outside the lock, because each worker takes mu in serve and exchange.
    // Joining while holding it would deadlock.
    workers.swap(impl_->workers);
  }
  for (auto& t : workers) t.join();
  ::close(impl_->listenFd);
}

// Returns a copy taken under the lock, so callers can read it while workers keep appending.
std::vector<RecordedRequest> LoopbackHTTPSServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int LoopbackHTTPSServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace inkrelay::tools
