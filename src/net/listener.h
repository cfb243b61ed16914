#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/socket.h"
#include "platform/filesystem.h"

namespace inkrelay::net {

// A connection taken from a listener.
struct Accepted {
  std::unique_ptr<DeadlineSocket> Socket;
  std::string RemoteAddr;  // "host:port"; "@" for an unnamed Unix-domain peer
  std::string LocalAddr;   // the address the peer reached; the path on a Unix socket
};

// A listening stream socket. Closing it (or destroying it) stops new
// connections; a Unix-domain listener also removes its socket file then.
// Move-only; not thread-safe, except that Accept waits on a caller's stop
// descriptor so another thread can end it.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The bound address: "127.0.0.1:43123", "[::1]:8181" or the socket path.
  const std::string& Address() const { return address_; }
  // The bound TCP port (the chosen one when port 0 was asked for); 0 on a Unix socket.
  uint16_t Port() const { return port_; }
  bool IsUnix() const { return fs_ != nullptr; }

  // Waits for the next connection. Fails with kConnectionClosed once stopFd (an
  // eventfd or pipe) is readable; other failures carry the errno (base::ErrnoOf),
  // so the caller can tell running out of descriptors from a broken listener.
  // The connection's socket keeps its deadlines on the clock.
  base::Result<Accepted> Accept(int stopFd, platform::Clock& clock);
  void Close();

 private:
  friend base::Result<Listener> ListenTCP(std::string_view address);
  friend base::Result<Listener> ListenUnix(const std::string& path, platform::FileSystem& fs);
  Listener(int fd, std::string address, uint16_t port, platform::FileSystem* fs)
      : fd_(fd), address_(std::move(address)), port_(port), fs_(fs) {}

  int fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
  platform::FileSystem* fs_ = nullptr;  // a Unix socket's, which removes its file
};

// Listens on TCP at "host:port". The host is an IP literal ("0.0.0.0", "::1",
// "[::1]"), "localhost" (127.0.0.1) or empty (every IPv4 interface); port 0
// lets the system choose. Errors read "listen tcp <address>: <cause>".
base::Result<Listener> ListenTCP(std::string_view address);
// Listens on a new Unix-domain socket file at path; an existing file fails
// with the address in use. The file gets the process's default permissions:
// the caller sets the ones it needs. The file is removed through fs when the
// listener closes; fs must outlive the listener. Errors read
// "listen unix <path>: <cause>".
base::Result<Listener> ListenUnix(const std::string& path, platform::FileSystem& fs);

}  // namespace inkrelay::net
