#include "net/tls_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/client.h"
#include "net/server_test_support.h"
#include "net/tls.h"
#include "pairing_service/test_pki.h"
#include "platform/filesystem.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace inkrelay::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

base::Context within(std::chrono::nanoseconds d) {
  return base::Context::WithTimeout(base::Context::Background(), d).ctx;
}

// The address a connected socket has on this side: what the server sees as its peer.
std::string localAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// One reply read through `read` (bytes into the buffer, 0 or less at the end):
// the header, then a Content-Length body. Status 0 when the stream ended first.
Reply readReply(std::string& pending, const std::function<long(char*, size_t)>& read) {
  auto fill = [&] {
    char buf[16384];
    long n = read(buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  Reply r;
  std::string head = pending.substr(0, end);
  pending.erase(0, end + 4);
  r.status = std::stoi(head.substr(9, 3));
  for (size_t at = head.find("\r\n"); at != std::string::npos;) {
    size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
    if (size_t colon = line.find(": "); colon != std::string::npos) {
      r.header.Add(line.substr(0, colon), line.substr(colon + 2));
    }
    at = next;
  }
  size_t length = r.header.Has("Content-Length") ? std::stoul(r.header.Get("Content-Length")) : 0;
  while (pending.size() < length) {
    if (!fill()) return {};
  }
  r.body = pending.substr(0, length);
  pending.erase(0, length);
  return r;
}

// SIGPIPE held back on this thread while the object lives: OpenSSL writes to
// its socket with write(2), and a server that has closed the connection must
// fail the write, not kill the test program.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~NoSigpipe() {
    timespec now{};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
};

// A blocking TLS client written straight on OpenSSL, so a test can pick the
// protocol versions and end its stream the way it likes. Used on one thread.
class RawTLSClient {
 public:
  RawTLSClient(uint16_t port, const std::string& rootPEM, int maxVersion = 0) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Low enough to offer TLS 1.1 when asked to, which this OpenSSL otherwise refuses to.
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    BIO* bio = BIO_new_mem_buf(rootPEM.data(), static_cast<int>(rootPEM.size()));
    X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), root);
    X509_free(root);
    BIO_free(bio);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};  // no test waits forever
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    connected_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~RawTLSClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  bool Connected() const { return connected_; }
  int Version() const { return SSL_version(ssl_); }

  bool Send(std::string_view bytes) {
    size_t written = 0;
    while (!bytes.empty()) {
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) != 1) return false;
      bytes.remove_prefix(written);
    }
    return true;
  }
  Reply ReadReply() {
    return readReply(pending_, [this](char* buf, size_t n) -> long {
      size_t got = 0;
      return SSL_read_ex(ssl_, buf, n, &got) == 1 ? static_cast<long>(got) : -1;
    });
  }
  // Ends the request stream with a close_notify, or with a bare FIN.
  void SendCloseNotify() { (void)SSL_shutdown(ssl_); }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Reads until the server's stream ends; true when it ends with a close_notify.
  bool EndsWithCloseNotify() {
    char buf[4096];
    size_t got = 0;
    while (SSL_read_ex(ssl_, buf, sizeof buf, &got) == 1) {
    }
    int e = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    return e == SSL_ERROR_ZERO_RETURN;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
  NoSigpipe noSigpipe_;
};

// A reply larger than loopback TCP and a socket pair can hold between them.
constexpr size_t kHugeReply = 8 << 20;

// Answers GET with its path (GET /huge with kHugeReply bytes) and echoes a
// POST's body; either way the reply names the addresses the server saw.
void echo(ResponseWriter& w, Request& r) {
  std::string body = r.Method == "POST"  ? readAll(r)
                     : r.Path == "/huge" ? std::string(kHugeReply, 'x')
                                         : "hello " + r.Path;
  w.Header().Set("X-Remote", r.RemoteAddr);
  w.Header().Set("X-Local", r.LocalAddr);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  (void)w.Write(body);
}

class TLSServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions serverOptions = {}, TLSFrontOptions frontOptions = {},
             std::shared_ptr<const TLSServerCredentials> credentials = nullptr) {
    if (!credentials) {
      auto made = TLSServerCredentialsFromPEM(cert_.CertPEM, cert_.KeyPEM);
      ASSERT_TRUE(made) << made.error();
      credentials = *made;
    }
    auto listener = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error();
    port_ = listener->Port();
    front_ = std::make_unique<TLSFront>(*clock_, std::move(credentials), frontOptions);
    server_ = std::make_unique<Server>(*clock_, echo, std::move(serverOptions));
    serving_ = std::thread([this, l = std::move(*listener)]() mutable {
      served_ = server_->Serve(std::move(l), front_->Wrap());
    });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Close();
    serving_.join();
    server_.reset();
    front_.reset();
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  TLSConfig tlsConfig(const std::string& rootPEM) const {
    return TLSConfig{.Roots = CertPool::Empty()->WithPEM(rootPEM, nullptr).value()};
  }
  // A TCP connection to the server that has sent nothing yet.
  std::unique_ptr<DeadlineSocket> dial() {
    auto sock = DialTCP(within(10s), realClock_, "127.0.0.1", port_);
    EXPECT_TRUE(sock) << sock.error();
    return sock ? std::move(*sock) : nullptr;
  }
  // The project's own TLS client over a fresh connection, trusting the test CA.
  std::unique_ptr<Stream> dialTLS(std::unique_ptr<DeadlineSocket> sock = nullptr) {
    if (!sock) sock = dial();
    if (!sock) return nullptr;
    sock->SetReadDeadline(DeadlineAfter(realClock_, 10s));  // no test waits forever
    auto tls = TLSClient(within(10s), std::move(sock), "127.0.0.1", tlsConfig(ca_.CertPEM()));
    EXPECT_TRUE(tls) << tls.error();
    return tls ? std::move(*tls) : nullptr;
  }
  // The project's HTTP client over TLS; each connection's own address is kept in dialedFrom_.
  Client client(const std::string& rootPEM) {
    return Client(ClientOptions{.Dial = [this, config = tlsConfig(rootPEM)](
                                            const base::Context& ctx, const DialTarget& target)
                                    -> base::Result<std::unique_ptr<Stream>> {
      auto sock = DialTCP(ctx, realClock_, target.Host, target.Port);
      if (!sock) return base::Fail(sock.error());
      dialedFrom_ = localAddress((*sock)->NativeHandle());
      return TLSClient(ctx, std::move(*sock), target.Host, config);
    }});
  }
  base::Result<ClientResponse> get(std::string_view path) {
    ClientRequest req;
    req.URL = url(path);
    return client(ca_.CertPEM()).Do(within(10s), req);
  }

  tools::TestCA ca_;
  tools::IssuedCert cert_ = ca_.Issue({.IPAddresses = {"127.0.0.1"}});
  platform::LinuxClock realClock_;
  testsupport::FakeClock fakeClock_;
  // The server's and the front's clock: real unless a test points it at fakeClock_ before Start.
  platform::Clock* clock_ = &realClock_;
  uint16_t port_ = 0;
  std::string dialedFrom_;
  std::unique_ptr<TLSFront> front_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Error served_;
};

Reply exchange(Stream& stream, std::string& pending, const std::string& request) {
  if (WriteAll(stream, request)) return {};
  return readReply(pending, [&](char* buf, size_t n) -> long {
    auto got = stream.ReadSome(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
    return got ? static_cast<long>(*got) : -1;
  });
}

TEST_F(TLSServerTest, ServesRequestsBothWaysWithTheClientsAddress) {
  Start();
  const std::string upload = pattern(384 * 1024);
  struct Case {
    std::string method, path, upload, body;
  };
  const Case cases[] = {
      {"GET", "/a", "", "hello /a"},
      {"POST", "/echo", upload, upload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ClientRequest req;
    req.Method = c.method;
    req.URL = url(c.path);
    req.Body = c.upload;
    auto reply = client(ca_.CertPEM()).Do(within(10s), req);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->Status, 200);
    EXPECT_TRUE(reply->Body == c.body) << reply->Body.size() << " bytes";
    EXPECT_EQ(reply->Header.Get("X-Remote"), dialedFrom_);
    EXPECT_EQ(reply->Header.Get("X-Local"), "127.0.0.1:" + std::to_string(port_));
  }
}

TEST_F(TLSServerTest, KeepsAConnectionAliveAcrossRequests) {
  Start();
  auto tls = dialTLS();
  ASSERT_TRUE(tls);
  std::string pending;
  Reply first = exchange(*tls, pending, "GET /one HTTP/1.1\r\nHost: h\r\n\r\n");
  Reply second = exchange(*tls, pending, "GET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(first.body, "hello /one");
  EXPECT_EQ(second.body, "hello /two");
  EXPECT_EQ(first.header.Get("X-Remote"), second.header.Get("X-Remote"));
}

TEST_F(TLSServerTest, ServesTheIntermediateCertificatesOfTheChain) {
  tools::TestCA intermediate = ca_.Intermediate("inkrelay test intermediate");
  tools::IssuedCert leaf = intermediate.Issue({.IPAddresses = {"127.0.0.1"}});
  auto credentials =
      TLSServerCredentialsFromPEM(leaf.CertPEM + intermediate.CertPEM(), leaf.KeyPEM);
  ASSERT_TRUE(credentials) << credentials.error();
  Start({}, {}, *credentials);
  // The client knows only the root: the handshake needs the intermediate from the server.
  auto reply = get("/chain");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->Body, "hello /chain");
}

TEST_F(TLSServerTest, EachSideEndingItsStreamReachesTheOther) {
  Start();
  const std::string body = pattern(100 * 1024);
  struct Case {
    std::string name;
    int version;
    std::function<void(RawTLSClient&)> endRequests;
  };
  auto closeNotify = [](RawTLSClient& c) { c.SendCloseNotify(); };
  auto bareFIN = [](RawTLSClient& c) { c.ShutdownWrite(); };
  const Case cases[] = {
      {"TLS 1.3, close_notify", TLS1_3_VERSION, closeNotify},
      {"TLS 1.3, bare FIN", TLS1_3_VERSION, bareFIN},
      {"TLS 1.2, close_notify", TLS1_2_VERSION, closeNotify},
      {"TLS 1.2, bare FIN", TLS1_2_VERSION, bareFIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTLSClient conn(port_, ca_.CertPEM(), c.version);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
    c.endRequests(conn);
    // The server still answers in full, then closes: the client gets a close_notify.
    Reply r = conn.ReadReply();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == body) << r.body.size() << " bytes";
    EXPECT_TRUE(conn.EndsWithCloseNotify());
  }
}

TEST_F(TLSServerTest, HandshakeDeadlineRunsOnTheClock) {
  clock_ = &fakeClock_;
  ServerOptions options;
  options.ReadHeaderTimeout = {};  // only the front's deadline is in play
  Start(options, TLSFrontOptions{.HandshakeTimeout = 10s});
  auto silent = dial();
  auto late = dial();
  ASSERT_TRUE(silent && late);
  // A whole exchange on a later connection: both were accepted before it, so
  // their deadlines are set.
  ASSERT_TRUE(get("/sync"));
  fakeClock_.Advance(9s);
  auto tls = dialTLS(std::move(late));
  ASSERT_TRUE(tls);
  std::string pending;
  EXPECT_EQ(exchange(*tls, pending, "GET /late HTTP/1.1\r\nHost: h\r\n\r\n").body, "hello /late");
  fakeClock_.Advance(1s);
  silent->SetReadDeadline(DeadlineAfter(realClock_, 10s));
  uint8_t buf[64];
  auto n = silent->ReadSome(buf);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0u);
}

TEST_F(TLSServerTest, RefusesOldProtocolsAndPlainHTTPAndServesOn) {
  Start();
  struct Case {
    std::string name;
    int maxVersion;
    bool accepted;
  };
  const Case cases[] = {
      {"TLS 1.1", TLS1_1_VERSION, false},
      {"TLS 1.2", TLS1_2_VERSION, true},
      {"TLS 1.3", TLS1_3_VERSION, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTLSClient conn(port_, ca_.CertPEM(), c.maxVersion);
    EXPECT_EQ(conn.Connected(), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(conn.Version(), c.maxVersion);
    }
  }
  RawConn plain(port_);
  ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_THAT(plain.ReadToEnd(), ::testing::Not(HasSubstr("HTTP/1.1")));
  auto reply = get("/after");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->Body, "hello /after");
}

TEST_F(TLSServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::vector<std::string> log;
  std::mutex logMu;
  ServerOptions options;
  options.ErrorLog = [&](std::string_view line) {
    std::lock_guard lock(logMu);
    log.emplace_back(line);
  };
  Start(options, TLSFrontOptions{.MaxConnections = 1});
  auto holder = std::make_unique<RawConn>(port_);
  ASSERT_TRUE(holder->Connected());
  // Accepted after the holder, which has the only relay.
  RawTLSClient refused(port_, ca_.CertPEM());
  EXPECT_FALSE(refused.Connected());
  // The holder leaving frees its relay once the front notices.
  holder.reset();
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    served = static_cast<bool>(get("/next"));
  }
  EXPECT_TRUE(served);
  // Each refusal was logged before the next connection was taken.
  std::lock_guard lock(logMu);
  ASSERT_FALSE(log.empty());
  for (const auto& line : log) {
    EXPECT_THAT(line, StartsWith("http: refused connection from 127.0.0.1:"));
    EXPECT_THAT(line, ::testing::EndsWith(": tls: too many connections"));
  }
}

TEST_F(TLSServerTest, ServerShutdownEndsEveryRelay) {
  // No handshake deadline: only the server's closing can end a handshake.
  Start({}, TLSFrontOptions{.HandshakeTimeout = {}});
  auto idle = dialTLS();  // kept alive after a request
  ASSERT_TRUE(idle);
  std::string pending;
  EXPECT_EQ(exchange(*idle, pending, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n").status, 200);
  RawConn handshaking(port_);  // never starts its handshake
  auto fresh = dialTLS();      // no request yet
  ASSERT_TRUE(fresh);
  // The server is sure to hold all three once this exchange is through.
  ASSERT_TRUE(get("/sync"));

  EXPECT_FALSE(server_->Shutdown(within(30s)));
  // The relays end on their own, without the front's force.
  EXPECT_FALSE(front_->Shutdown(within(30s)));
  serving_.join();
  EXPECT_TRUE(served_.Is(kServerClosed)) << served_;
  uint8_t buf[64];
  for (Stream* s : {idle.get(), fresh.get()}) {
    auto n = s->ReadSome(buf);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, 0u);
  }
  EXPECT_TRUE(handshaking.EndsWithin(5s));
  server_.reset();
}

TEST_F(TLSServerTest, ClientThatStopsReadingIsCutOffOnceTheServerHasClosed) {
  ServerOptions options;
  options.WriteTimeout = 200ms;  // the server gives up on the reply
  Start(options, TLSFrontOptions{.CloseTimeout = 200ms});
  auto sock = dial();
  ASSERT_TRUE(sock);
  // A small window, so the reply piles up in the server's buffers.
  int small = 4096;
  ASSERT_EQ(::setsockopt(sock->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto tls = dialTLS(std::move(sock));
  ASSERT_TRUE(tls);
  ASSERT_FALSE(WriteAll(*tls, "GET /huge HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Never read: the relay ends only because its close time runs out.
  EXPECT_FALSE(front_->Shutdown(within(30s)));
}

TEST(TLSServerCredentialsTest, ExplainsWhatIsWrongWithTheFiles) {
  tools::TestCA ca;
  tools::IssuedCert cert = ca.Issue({.IPAddresses = {"127.0.0.1"}});
  tools::IssuedCert other = ca.Issue({.IPAddresses = {"127.0.0.1"}});
  std::string encryptedKey;
  {
    BIO* in = BIO_new_mem_buf(cert.KeyPEM.data(), static_cast<int>(cert.KeyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    PEM_write_bio_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, pass);
    char* data = nullptr;
    long len = BIO_get_mem_data(out, &data);
    encryptedKey.assign(data, static_cast<size_t>(len));
    BIO_free(out);
    EVP_PKEY_free(key);
    BIO_free(in);
  }
  std::string cut = cert.CertPEM + ca.CertPEM().substr(0, ca.CertPEM().size() / 2);
  testsupport::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    EXPECT_TRUE(testsupport::WriteFile(dir / name, text));
    return dir / name;
  };
  const std::string certPath = write("cert.pem", cert.CertPEM);
  const std::string keyPath = write("key.pem", cert.KeyPEM);
  const std::string otherKey = write("other.pem", other.KeyPEM);
  const std::string cutChain = write("cut.pem", cut);
  const std::string locked = write("locked.pem", encryptedKey);
  const std::string missing = dir / "missing.pem";
  platform::LinuxFileSystem fs;
  struct Case {
    std::string name;
    std::string cert, key;
    std::string text;  // the whole error, or its beginning when it ends in OpenSSL's words
    bool exact;
  };
  const Case cases[] = {
      {"no certificate file", missing, keyPath,
       "load TLS certificate: open " + missing + ": no such file or directory", true},
      {"no key file", certPath, missing,
       "load TLS key: open " + missing + ": no such file or directory", true},
      {"key in the certificate's place", keyPath, keyPath,
       "load TLS certificate " + keyPath + ": no PEM certificate", true},
      {"certificate in the key's place", certPath, certPath,
       "load TLS key " + certPath + ": no PEM private key", true},
      {"another certificate's key", certPath, otherKey,
       "TLS key " + otherKey + " does not match certificate " + certPath, true},
      {"a chain cut short", cutChain, keyPath, "load TLS certificate " + cutChain + ": ", false},
      {"an encrypted key", certPath, locked,
       "load TLS key " + locked + ": the key is encrypted; a server key must be stored unencrypted",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = LoadTLSServerCredentials(fs, c.cert, c.key);
    ASSERT_FALSE(loaded);
    if (c.exact) {
      EXPECT_EQ(loaded.error().text(), c.text);
    } else {
      EXPECT_THAT(loaded.error().text(), StartsWith(c.text));
    }
  }
  EXPECT_TRUE(LoadTLSServerCredentials(fs, missing, keyPath).error().Is(base::kNotExist));
  EXPECT_TRUE(LoadTLSServerCredentials(fs, certPath, keyPath));

  // From PEM texts, the same without paths.
  EXPECT_EQ(TLSServerCredentialsFromPEM(cert.CertPEM, other.KeyPEM).error().text(),
            "TLS key does not match certificate");
  EXPECT_EQ(TLSServerCredentialsFromPEM("", cert.KeyPEM).error().text(),
            "load TLS certificate: no PEM certificate");
}

}  // namespace
}  // namespace inkrelay::net
