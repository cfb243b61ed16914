// The floor under the receiver's upload CPU: the same copy with nothing
// around it. Listens on 127.0.0.1:PORT, takes ROUNDS requests one after the
// other, and for each copies the body (Content-Length only) into a file in
// DIR in 32 KiB chunks, each chunk first to the file and then to OpenSSL's
// SHA-256 (unless MODE is "nohash"), starts write-out every 4 MiB, flushes
// once, renames the file away and answers 201. No HTTP parsing beyond the
// header's end, no logs, no deadlines, no timers. Prints the CPU (user +
// system) of the copies per GiB.
//
//   copy_floor PORT DIR ROUNDS [hash|nohash]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr size_t kChunkBytes = 32768;
constexpr long long kWritebackBytes = 4 << 20;
// The receiver's listening socket asks for the same buffer.
constexpr int kReceiveBufferBytes = 256 * 1024;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "copy_floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads up to the end of the request header; returns the Content-Length and
// leaves in `body` whatever of the body came with the header.
long long readHeader(int conn, std::string& body) {
  std::string head;
  std::array<char, 4096> buf{};
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
    if (n <= 0) die("read request header");
    head.append(buf.data(), static_cast<size_t>(n));
  }
  body = head.substr(end + 4);
  head.resize(end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = head.find("content-length:");
  if (at == std::string::npos) {
    std::fprintf(stderr, "copy_floor: the request has no Content-Length\n");
    std::exit(1);
  }
  return std::atoll(head.c_str() + at + 15);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: copy_floor PORT DIR ROUNDS [hash|nohash]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string dir = argv[2];
  const int rounds = std::atoi(argv[3]);
  const bool hash = argc < 5 || std::string_view(argv[4]) != "nohash";

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) die("socket");
  int one = 1;
  (void)::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  (void)::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes,
                     sizeof kReceiveBufferBytes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  if (::listen(listener, 8) < 0) die("listen");

  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (md == nullptr || ctx == nullptr) {
    std::fprintf(stderr, "copy_floor: no sha256 from openssl\n");
    return 1;
  }
  alignas(4096) static unsigned char chunk[kChunkBytes];
  const std::string tmpPath = dir + "/.floor.part";
  const std::string donePath = dir + "/floor.epub";
  double cpu = 0;
  long long bytes = 0;

  for (int round = 0; round < rounds; ++round) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) die("accept");
    std::string early;
    const long long length = readHeader(conn, early);

    const double start = cpuSeconds();
    int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) die("create file");
    if (EVP_DigestInit_ex(ctx, md, nullptr) != 1) die("sha256 init");
    long long copied = 0;
    long long started = 0;
    auto store = [&](const unsigned char* p, size_t n) {
      if (!writeAll(fd, p, n)) die("write");
      if (hash && EVP_DigestUpdate(ctx, p, n) != 1) die("sha256 update");
      copied += static_cast<long long>(n);
      if (copied - started >= kWritebackBytes) {
        (void)::sync_file_range(fd, started, copied - started, SYNC_FILE_RANGE_WRITE);
        started = copied;
      }
    };
    store(reinterpret_cast<const unsigned char*>(early.data()), early.size());
    while (copied < length) {
      const size_t want = static_cast<size_t>(std::min<long long>(kChunkBytes, length - copied));
      ssize_t n = ::recv(conn, chunk, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("read body");
      store(chunk, static_cast<size_t>(n));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestSize = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &digestSize) != 1) die("sha256 final");
    if (::fsync(fd) < 0) die("fsync");
    if (::close(fd) < 0) die("close");
    if (::rename(tmpPath.c_str(), donePath.c_str()) < 0) die("rename");
    cpu += cpuSeconds() - start;
    bytes += copied;

    static constexpr std::string_view kReply =
        "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(conn, kReply.data(), kReply.size(), MSG_NOSIGNAL);
    ::close(conn);
    (void)::unlink(donePath.c_str());
  }
  std::printf("%.3f\n", cpu / (static_cast<double>(bytes) / 1073741824.0));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return 0;
}
