#pragma once

// HTTPS for net::Server: a certificate and key loaded once, and a front that
// ends TLS in front of the plain server. Serving a listener over TLS:
//
//   auto creds = net::LoadTLSServerCredentials(fs, certPath, keyPath);
//   if (!creds) return creds.error();
//   net::TLSFront front(clock, *creds);
//   net::Server server(clock, handler, options);
//   base::Error err = server.Serve(std::move(listener), front.Wrap());
//   ...  // elsewhere: server.Shutdown(ctx), then front.Shutdown(ctx)
//
// Every accepted TCP connection gets a relay thread: it runs the handshake and
// then copies bytes both ways between the TLS stream and one end of a Unix
// socket pair, whose other end the server serves as the connection (with the
// TCP peer's and the local TCP address). The server keeps its limits and
// time-outs as on plain TCP; when it closes a connection, the relay sends the
// rest of the reply and a close_notify within a bound, then closes the TCP
// connection. A client's close_notify (or bare end of stream) reaches the
// server as the end of its request stream.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "net/listener.h"
#include "net/server.h"
#include "platform/clock.h"
#include "platform/filesystem.h"

namespace inkrelay::net {

// A server's certificate chain and private key, ready for TLS 1.2 and 1.3
// handshakes: no older versions, no renegotiation, no client certificates,
// session tickets on. Immutable once made; one is shared by every connection
// of any number of fronts, from any thread.
class TLSServerCredentials {
 public:
  struct Context;  // the OpenSSL server context, private to src/net

  // Made by the functions below.
  explicit TLSServerCredentials(std::unique_ptr<Context> context);
  ~TLSServerCredentials();
  TLSServerCredentials(const TLSServerCredentials&) = delete;
  TLSServerCredentials& operator=(const TLSServerCredentials&) = delete;

 private:
  friend class TLSFront;
  const std::unique_ptr<Context> context_;
};

// Makes credentials from PEM texts: certPEM holds the server's certificate
// followed by any intermediate certificates to send with it, keyPEM its
// unencrypted private key. Errors: "load TLS certificate: <cause>" and "load
// TLS key: <cause>" (no such PEM block, one that does not parse, an encrypted
// key), and "TLS key does not match certificate".
base::Result<std::shared_ptr<const TLSServerCredentials>> TLSServerCredentialsFromPEM(
    std::string_view certPEM, std::string_view keyPEM);
// The same from files of at most 1 MiB read through fs. Errors as above with
// the path after "certificate" or "key" ("load TLS key /etc/hub/key.pem: no
// PEM private key", "TLS key <keyPath> does not match certificate
// <certPath>"); a file that cannot be read gives "load TLS certificate: open
// <path>: <cause>", which Is base::kNotExist when the file is missing.
base::Result<std::shared_ptr<const TLSServerCredentials>> LoadTLSServerCredentials(
    platform::FileSystem& fs, const std::string& certPath, const std::string& keyPath);

// Limits of a TLSFront. Durations run on the front's clock; zero means no limit.
struct TLSFrontOptions {
  // From a connection's acceptance to the end of its handshake; a client
  // that is slower is disconnected. The server's ReadHeaderTimeout, which
  // starts at the same moment, bounds the handshake too.
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(10);
  // Once the server has closed a connection: how long its last bytes and the
  // close_notify may take to reach a client that reads slowly or not at all.
  std::chrono::nanoseconds CloseTimeout = std::chrono::seconds(10);
  // Connections relayed at once, each on a thread of its own with a small
  // stack. At the cap a new connection is closed at once, so a flood cannot
  // grow the threads without limit.
  size_t MaxConnections = 1024;
};

// Ends TLS for the connections a Server accepts (see the top of this file).
// A relay ends with its connection: on a failed or late handshake (nothing is
// logged: the internet is full of clients that never finish one), when
// either side fails, and once both sides have closed. A server's Shutdown or
// Close closes every connection it holds, those still in their handshake too,
// so every relay then ends within CloseTimeout.
//
// The clock and the credentials must outlive the front; every Serve that uses
// Wrap must have returned before the front is destroyed. Thread-safe.
class TLSFront {
 public:
  TLSFront(platform::Clock& clock, std::shared_ptr<const TLSServerCredentials> credentials,
           TLSFrontOptions options = {});
  // Closes (see Close) and waits for every relay thread.
  ~TLSFront();
  TLSFront(const TLSFront&) = delete;
  TLSFront& operator=(const TLSFront&) = delete;

  // The accept transform for Server::Serve. It never waits for the client:
  // it makes the socket pair, starts the relay and returns the server's end.
  // It refuses a connection (closing it) at MaxConnections ("tls: too many
  // connections"), after Shutdown or Close ("tls: front closed"), or when the
  // system is out of descriptors or threads; Serve logs the refusal.
  AcceptWrap Wrap();

  // Waits until every relay has ended or ctx ends, whichever is first, then
  // closes what is left by force and returns ctx's error. Call it after the
  // server's own Shutdown, which ends the relays' connections.
  base::Error Shutdown(const base::Context& ctx);
  // Ends every relay at once, without flushing, and refuses new connections.
  // Does not wait for the threads.
  void Close();

 private:
  class Relay;
  struct State;

  base::Result<Accepted> wrap(Accepted tcp);
  void joinFinished();

  platform::Clock& clock_;
  const std::shared_ptr<const TLSServerCredentials> credentials_;
  const TLSFrontOptions options_;
  // Shared with cancellation callbacks, which may finish touching it after
  // the front is gone.
  const std::shared_ptr<State> state_;
};

}  // namespace inkrelay::net
