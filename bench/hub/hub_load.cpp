// Load client for inkrelay-hub over loopback: simulated devices heartbeating
// every 10 s as the device does, plus the browser's locate calls.
//
//   hub_load --target 127.0.0.1:PORT --devices N [--seconds S] [--warmup S]
//            [--locate-ratio R] [--connections C] [--keys K] [--drain S]
//            [--label TEXT] [--static] [--server-pid PID] [--db-pid PID]
//
// Setup (not measured): enrolls the N devices, then for K of them sends a
// heartbeat and an invitation and redeems the invitation's code for the device
// key that locate calls name. With --static it skips setup and takes any 200
// as success (for a server answering the same POSTs from a file).
//
// Then, open loop: heartbeat i of N is due at i * 10 s / N and every 10 s
// after, and a locate is due once per 1/R heartbeats, whatever the server's
// pace. A request's latency runs from the instant it was due to the end of its
// reply, so a server that stalls is charged for every request it holds up,
// including those still waiting for a free connection. Requests due in the
// warm-up are sent but not counted. After the run, requests still unanswered
// after the drain time count as failures, with their waiting time as latency.
//
// Connections are a pool of at most C keep-alive connections, each with one
// request at a time, handed out in turn, the way a reverse proxy in front of
// the hub pools device connections. Like the device, a simulated device sends
// its next heartbeat only once its previous one has been answered.
//
// Prints one line of key=value figures on standard output; notes and setup
// timings go to standard error. Beside the latencies it gives the CPU share
// (of one core) that this client, the server (--server-pid, every thread) and
// the database (--db-pid: the children of that process, PostgreSQL's backends)
// took during the measured window. Talks only to a loopback address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace http = boost::beast::http;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The device reports this often while its session is open.
constexpr int64_t kHeartbeatPeriod = 10 * kNanosPerSecond;
// The longest the setup may take before the client gives up.
constexpr int64_t kSetupBudget = 600 * kNanosPerSecond;
// Failures that are not HTTP statuses, kept beside them in the counts.
constexpr int kClosed = -1;      // the connection ended before the reply did
constexpr int kUnanswered = -2;  // no reply by the end of the drain
constexpr int kSkipped = -3;     // the device was still waiting for two earlier replies

int64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}

int64_t wallMillis() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "hub_load: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  sockaddr_in target{};
  std::string targetText;
  int devices = 0;
  double seconds = 20;
  double warmup = 10;
  double locateRatio = 0.01;
  int connections = 256;
  int keys = 200;
  double drain = 10;
  std::string label = "hub";
  bool staticMode = false;
  pid_t serverPid = 0;
  pid_t dbPid = 0;
};

void usage() {
  std::fputs(
      "usage: hub_load --target 127.0.0.1:PORT --devices N [--seconds S] [--warmup S]\n"
      "                [--locate-ratio R] [--connections C] [--keys K] [--drain S]\n"
      "                [--label TEXT] [--static] [--server-pid PID] [--db-pid PID]\n",
      stderr);
  std::exit(2);
}

double number(std::string_view flag, const char* text, double lo, double hi) {
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v >= lo && v <= hi)) {
    die(std::string(flag) + ": want a number from " + std::to_string(lo) + " to " +
        std::to_string(hi));
  }
  return v;
}

// Only 127.0.0.0/8: this client is for loopback benchmarks.
sockaddr_in loopbackTarget(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) die("--target: want HOST:PORT");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1 ||
      (ntohl(a.sin_addr.s_addr) >> 24) != 127) {
    die("--target: want a 127.0.0.0/8 address");
  }
  int port = int(number("--target port", text.c_str() + colon + 1, 1, 65535));
  a.sin_port = htons(uint16_t(port));
  return a;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--static") {
      o.staticMode = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (flag == "--target") {
      o.targetText = v;
      o.target = loopbackTarget(v);
    } else if (flag == "--devices") {
      o.devices = int(number(flag, v, 1, 1'000'000));
    } else if (flag == "--seconds") {
      o.seconds = number(flag, v, 1, 3600);
    } else if (flag == "--warmup") {
      o.warmup = number(flag, v, 0, 600);
    } else if (flag == "--locate-ratio") {
      o.locateRatio = number(flag, v, 0, 10);
    } else if (flag == "--connections") {
      o.connections = int(number(flag, v, 1, 4096));
    } else if (flag == "--keys") {
      o.keys = int(number(flag, v, 0, 100'000));
    } else if (flag == "--drain") {
      o.drain = number(flag, v, 0, 600);
    } else if (flag == "--label") {
      o.label = v;
    } else if (flag == "--server-pid") {
      o.serverPid = pid_t(number(flag, v, 1, 1 << 30));
    } else if (flag == "--db-pid") {
      o.dbPid = pid_t(number(flag, v, 1, 1 << 30));
    } else {
      usage();
    }
  }
  if (o.targetText.empty() || o.devices == 0) usage();
  return o;
}

// User and system CPU seconds of a process, all its threads; 0 once it is gone.
double processCpuSeconds(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  std::array<char, 1024> line{};
  size_t n = std::fread(line.data(), 1, line.size() - 1, f);
  std::fclose(f);
  // The command name may hold spaces and parentheses: count from its end.
  std::string_view text(line.data(), n);
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return 0;
  unsigned long long utime = 0, stime = 0;
  // After ")": state and ten more fields, then utime and stime.
  if (std::sscanf(line.data() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                  &utime, &stime) != 2) {
    return 0;
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each child of a single-threaded process, by pid.
std::map<pid_t, double> childrenCpuSeconds(pid_t pid) {
  std::map<pid_t, double> cpu;
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return cpu;
  int child = 0;
  while (std::fscanf(f, "%d", &child) == 1) cpu[child] = processCpuSeconds(child);
  std::fclose(f);
  return cpu;
}

// CPU taken by this client, the server and the database between two instants.
struct CpuSample {
  int64_t at = 0;
  double client = 0;
  double server = 0;
  std::map<pid_t, double> db;

  static CpuSample Take(const Options& o);
};

CpuSample CpuSample::Take(const Options& o) {
  CpuSample s;
  s.at = monotonicNanos();
  s.client = cpuSeconds();
  if (o.serverPid != 0) s.server = processCpuSeconds(o.serverPid);
  if (o.dbPid != 0) s.db = childrenCpuSeconds(o.dbPid);
  return s;
}

// Fixed-width names from an index, within the hub's character set and lengths.
std::string padded(uint64_t v, size_t width) {
  std::string s = std::to_string(v);
  return s.size() >= width ? s : std::string(width - s.size(), '0') + s;
}

enum class Kind { kEnroll, kHeartbeat, kInvitation, kRedeem, kLocate };

const char* pathOf(Kind k) {
  switch (k) {
    case Kind::kEnroll:
      return "/api/pairing/device/enroll";
    case Kind::kHeartbeat:
      return "/api/pairing/device/heartbeat";
    case Kind::kInvitation:
      return "/api/pairing/device/invitation";
    case Kind::kRedeem:
      return "/api/pairing/browser/redeem";
    case Kind::kLocate:
      return "/api/pairing/browser/locate";
  }
  return "/";
}

struct Device {
  std::string id;       // 19 characters
  std::string secret;   // 43
  std::string session;  // 24
  std::string ticket;   // 16
  std::string code;     // the latest invitation's short code
  uint64_t sequence = 0;
  bool busy = false;
  std::optional<int64_t> deferredDue;  // a heartbeat waiting for the one in flight
};

struct Request {
  Kind kind;
  uint32_t index;  // the device, or for a locate the device key
  int64_t due;     // monotonic nanoseconds
  bool measured;
};

struct Conn {
  int fd = -1;
  enum class State { kConnecting, kIdle, kBusy, kClosed } state = State::kClosed;
  std::string out;
  size_t written = 0;
  std::string in;
  std::unique_ptr<http::response_parser<http::string_body>> parser;  // not movable
  Request request{};
};

using ReplyFn = std::function<void(const Request&, int status, const std::string& body)>;

class Load {
 public:
  explicit Load(const Options& o) : o_(o) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) die(std::string("epoll_create1: ") + std::strerror(errno));
    conns_.resize(size_t(o.connections));
    const int64_t base = wallMillis();
    // Sequences start at the wall clock in milliseconds, so a later run
    // against the same database still counts up from the last one's.
    char run[9];
    std::snprintf(run, sizeof run, "%08x", unsigned(base & 0xffffffff));
    devices_.resize(size_t(o.devices));
    for (size_t i = 0; i < devices_.size(); ++i) {
      Device& d = devices_[i];
      d.id = "benchdev-" + padded(i, 10);
      d.secret = "bench-device-secret-" + padded(i, 23);
      d.session = "s" + std::string(run) + "-" + padded(i, 14);
      d.ticket = "tk" + padded(i, 14);
      d.sequence = uint64_t(base);
    }
  }

  // Opens the pool and waits until every connection is up.
  void Connect() {
    for (size_t i = 0; i < conns_.size(); ++i) open(i);
    const int64_t deadline = monotonicNanos() + 10 * kNanosPerSecond;
    while (connecting_ > 0 && monotonicNanos() < deadline) poll(deadline);
    if (idle_.empty()) die("connect " + o_.targetText + ": nothing answers");
  }

  // Sends every request at once through the pool and waits for every reply.
  // Any status other than 200, or a broken connection, ends the program.
  void Batch(const char* what, Kind kind, size_t count, const ReplyFn& onReply) {
    const int64_t start = monotonicNanos();
    for (uint32_t i = 0; i < count; ++i) pending_.push_back({kind, i, start, false});
    onReply_ = [&](const Request& r, int status, const std::string& body) {
      if (status != 200) {
        die(std::string("setup: ") + what + " " + std::to_string(r.index) + " answered " +
            std::to_string(status) + ": " + body);
      }
      onReply(r, status, body);
    };
    while (!pending_.empty() || busy_ > 0) {
      if (monotonicNanos() - start > kSetupBudget)
        die(std::string("setup: ") + what + " took too long");
      dispatch();
      poll(start + kSetupBudget);
    }
    const double s = double(monotonicNanos() - start) / kNanosPerSecond;
    std::fprintf(stderr, "hub_load: setup: %zu %s in %.1f s (%.0f/s)\n", count, what, s,
                 double(count) / s);
  }

  void Setup() {
    Batch("enrollments", Kind::kEnroll, devices_.size(),
          [](const Request&, int, const std::string&) {});
    const size_t k = std::min(size_t(o_.keys), devices_.size());
    Batch("first heartbeats", Kind::kHeartbeat, k, [](const Request&, int, const std::string&) {});
    Batch("invitations", Kind::kInvitation, k,
          [this](const Request& r, int, const std::string& body) {
            devices_[r.index].code = member(body, "shortCode");
          });
    Batch("redemptions", Kind::kRedeem, k, [this](const Request&, int, const std::string& body) {
      keys_.push_back(member(body, "deviceKey"));
    });
  }

  // Keys that name nothing: a static server answers them all the same.
  void StaticKeys() {
    for (int i = 0; i < std::max(o_.keys, 1); ++i)
      keys_.push_back("bench-device-key-" + padded(uint64_t(i), 26));
  }

  void Run() {
    const int64_t start = monotonicNanos();
    windowStart_ = start + int64_t(o_.warmup * kNanosPerSecond);
    windowEnd_ = windowStart_ + int64_t(o_.seconds * kNanosPerSecond);
    const int64_t windowStart = windowStart_, windowEnd = windowEnd_;
    const int64_t drainEnd = windowEnd + int64_t(o_.drain * kNanosPerSecond);
    const double beatGap = double(kHeartbeatPeriod) / double(devices_.size());
    const bool locating = o_.locateRatio > 0 && !keys_.empty();
    const double locateGap = locating ? beatGap / o_.locateRatio : 0;
    uint64_t beats = 0, locates = 0;
    std::optional<CpuSample> cpuStart, cpuEnd;
    onReply_ = [&](const Request& r, int status, const std::string&) {
      record(r, status, monotonicNanos());
    };

    for (;;) {
      const int64_t now = monotonicNanos();
      if (!cpuStart && now >= windowStart) cpuStart = CpuSample::Take(o_);
      if (!cpuEnd && now >= windowEnd) cpuEnd = CpuSample::Take(o_);
      int64_t nextDue = drainEnd;
      if (now < windowStart) nextDue = windowStart;
      if (now < windowEnd) nextDue = std::min(nextDue, windowEnd);
      // Everything due by now joins the queue in the order it fell due.
      for (;;) {
        const int64_t beatAt = start + int64_t(double(beats) * beatGap);
        const int64_t locateAt =
            locating ? start + int64_t(double(locates) * locateGap) : windowEnd;
        const int64_t at = std::min(beatAt, locateAt);
        if (at >= windowEnd) break;
        if (at > now) {
          nextDue = std::min(nextDue, at);
          break;
        }
        const bool measured = measuredDue(at);
        if (beatAt <= locateAt) {
          pending_.push_back({Kind::kHeartbeat, uint32_t(beats % devices_.size()), at, measured});
          ++beats;
        } else {
          pending_.push_back({Kind::kLocate, uint32_t(locates % keys_.size()), at, measured});
          ++locates;
          if (measured) ++measuredLocates_;
        }
        if (measured) ++due_;
      }
      dispatch();
      if (now >= windowEnd && pending_.empty() && busy_ == 0) break;
      if (now >= drainEnd) break;
      poll(nextDue);
    }
    // Whatever is still waiting has waited at least this long.
    const int64_t end = monotonicNanos();
    for (const Request& r : pending_) record(r, kUnanswered, end);
    for (Conn& c : conns_) {
      if (c.state == Conn::State::kBusy) record(c.request, kUnanswered, end);
    }
    for (const Device& d : devices_) {
      if (d.deferredDue)
        record({Kind::kHeartbeat, 0, *d.deferredDue, measuredDue(*d.deferredDue)}, kUnanswered,
               end);
    }
    if (!cpuStart) cpuStart = CpuSample::Take(o_);
    if (!cpuEnd) cpuEnd = CpuSample::Take(o_);
    report(windowStart, windowEnd, *cpuStart, *cpuEnd);
  }

 private:
  static std::string member(const std::string& body, const char* name) {
    auto v = nlohmann::json::parse(body, nullptr, false);
    if (v.is_discarded() || !v.is_object() || !v.contains(name) || !v[name].is_string()) {
      die(std::string("setup: no ") + name + " in " + body);
    }
    return v[name].get<std::string>();
  }

  std::string body(const Request& r) {
    if (r.kind == Kind::kLocate) return R"({"deviceKey":")" + keys_[r.index] + R"("})";
    Device& d = devices_[r.index];
    switch (r.kind) {
      case Kind::kEnroll:
        return R"({"deviceId":")" + d.id + R"(","name":"Libra 2","model":"Kobo Libra 2"})";
      case Kind::kHeartbeat:
        return R"({"pairingMaxAgeSeconds":1800,"deviceId":")" + d.id + R"(","sequence":)" +
               std::to_string(++d.sequence) + R"(,"sessionId":")" + d.session +
               R"(","localUrl":"http://192.168.1.20:8181","ticket":")" + d.ticket +
               R"(","expiresAt":)" + std::to_string(wallMillis() + 60000) + "}";
      case Kind::kInvitation:
        return R"({"deviceId":")" + d.id + R"(","sequence":)" + std::to_string(++d.sequence) +
               R"(,"sessionId":")" + d.session + R"("})";
      case Kind::kRedeem:
        return R"({"code":")" + d.code + R"("})";
      case Kind::kLocate:
        break;
    }
    return "{}";
  }

  std::string message(const Request& r) {
    std::string b = body(r);
    std::string m =
        std::string("POST ") + pathOf(r.kind) + " HTTP/1.1\r\nHost: " + o_.targetText +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
        "\r\n";
    if (r.kind != Kind::kRedeem && r.kind != Kind::kLocate) {
      m += "Authorization: Bearer " + devices_[r.index].secret + "\r\n";
    }
    m += "\r\n";
    m += b;
    return m;
  }

  void open(size_t i) {
    Conn& c = conns_[i];
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) die(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    (void)setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // only slower without
    if (connect(c.fd, reinterpret_cast<const sockaddr*>(&o_.target), sizeof o_.target) != 0 &&
        errno != EINPROGRESS) {
      die("connect " + o_.targetText + ": " + std::strerror(errno));
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = i;
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev) != 0)
      die(std::string("epoll_ctl: ") + std::strerror(errno));
    c.state = Conn::State::kConnecting;
    ++connecting_;
    ++opened_;
  }

  void close(size_t i) {
    Conn& c = conns_[i];
    if (c.state == Conn::State::kConnecting) --connecting_;
    if (c.state == Conn::State::kBusy) --busy_;
    ::close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    c.state = Conn::State::kClosed;
    c.in.clear();
    c.parser.reset();
  }

  // Hands queued requests to idle connections, oldest first, and reopens
  // closed connections while requests wait.
  void dispatch() {
    while (!pending_.empty()) {
      Request r = pending_.front();
      if (r.kind == Kind::kHeartbeat && devices_[r.index].busy) {
        pending_.pop_front();
        Device& d = devices_[r.index];
        if (!d.deferredDue) {
          d.deferredDue = r.due;
        } else {
          record(r, kSkipped, monotonicNanos());
        }
        continue;
      }
      std::optional<size_t> free;
      while (!idle_.empty() && !free) {
        size_t i = idle_.front();
        idle_.pop_front();
        if (conns_[i].state == Conn::State::kIdle) free = i;
      }
      if (!free) {
        for (size_t i = 0; i < conns_.size() && connecting_ < pending_.size(); ++i) {
          if (conns_[i].state == Conn::State::kClosed) open(i);
        }
        return;
      }
      pending_.pop_front();
      send(*free, r);
    }
  }

  void send(size_t i, const Request& r) {
    Conn& c = conns_[i];
    if (r.kind != Kind::kLocate && r.kind != Kind::kRedeem) devices_[r.index].busy = true;
    c.request = r;
    c.out = message(r);
    c.written = 0;
    c.parser = std::make_unique<http::response_parser<http::string_body>>();
    c.parser->eager(true);
    c.state = Conn::State::kBusy;
    ++busy_;
    if (r.measured) ++sent_;
    flush(i);
  }

  void flush(size_t i) {
    Conn& c = conns_[i];
    while (c.written < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n > 0) {
        c.written += size_t(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;  // EPOLLOUT picks it up
      } else {
        fail(i);
        return;
      }
    }
  }

  // The connection broke with a request on it.
  void fail(size_t i) {
    Conn& c = conns_[i];
    if (c.state == Conn::State::kBusy) {
      Request r = c.request;
      close(i);
      finish(r, kClosed, "connection closed before the reply");
    } else {
      close(i);
    }
  }

  void finish(const Request& r, int status, const std::string& body) {
    if (r.kind != Kind::kLocate && r.kind != Kind::kRedeem) {
      Device& d = devices_[r.index];
      d.busy = false;
      if (d.deferredDue) {
        pending_.push_front(
            {Kind::kHeartbeat, r.index, *d.deferredDue, measuredDue(*d.deferredDue)});
        d.deferredDue.reset();
      }
    }
    onReply_(r, status, body);
  }

  bool measuredDue(int64_t due) const { return due >= windowStart_ && due < windowEnd_; }

  void onEvent(size_t i, uint32_t events) {
    Conn& c = conns_[i];
    if (c.state == Conn::State::kConnecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) die("connect " + o_.targetText + ": " + std::strerror(err));
      if (!(events & EPOLLOUT)) return;
      --connecting_;
      c.state = Conn::State::kIdle;
      idle_.push_back(i);
    }
    if (c.state == Conn::State::kBusy && (events & EPOLLOUT)) flush(i);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read(i);
  }

  // Reads until the socket has nothing more; a reply that completes leaves
  // the connection idle and the loop then notices a close that came with it.
  void read(size_t i) {
    Conn& c = conns_[i];
    std::array<char, 16384> buf;
    while (c.state != Conn::State::kClosed) {
      ssize_t n = ::recv(c.fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        // An idle connection the server closed is simply reopened when needed.
        if (c.state == Conn::State::kBusy && c.parser->is_header_done()) {
          boost::system::error_code ec;
          c.parser->put_eof(ec);
          if (!ec && c.parser->is_done()) {
            complete(i, false);
            return;
          }
        }
        fail(i);
        return;
      }
      if (c.state != Conn::State::kBusy) {
        fail(i);  // bytes nobody asked for
        return;
      }
      c.in.append(buf.data(), size_t(n));
      parse(i);
    }
  }

  // Feeds what has arrived to the parser; completes the request once its
  // reply is whole.
  void parse(size_t i) {
    Conn& c = conns_[i];
    while (!c.in.empty() && !c.parser->is_done()) {
      boost::system::error_code ec;
      size_t used = c.parser->put(boost::asio::const_buffer(c.in.data(), c.in.size()), ec);
      c.in.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) {
        fail(i);
        return;
      }
    }
    if (!c.parser->is_done()) return;
    if (!c.in.empty()) {
      fail(i);  // more than one reply to one request
      return;
    }
    complete(i, c.parser->keep_alive());
  }

  void complete(size_t i, bool keepAlive) {
    Conn& c = conns_[i];
    const Request r = c.request;
    const int status = int(c.parser->get().result_int());
    const std::string body = std::move(c.parser->get().body());
    c.parser.reset();
    if (keepAlive) {
      c.state = Conn::State::kIdle;
      --busy_;
      idle_.push_back(i);
    } else {
      close(i);
    }
    finish(r, status, body);
  }

  // Waits for socket events until `until` at the latest.
  void poll(int64_t until) {
    std::array<epoll_event, 256> events;
    const int64_t wait = std::max<int64_t>(0, until - monotonicNanos());
    timespec timeout{time_t(wait / kNanosPerSecond), long(wait % kNanosPerSecond)};
    int n = epoll_pwait2(epoll_, events.data(), int(events.size()), &timeout, nullptr);
    if (n < 0 && errno != EINTR) die(std::string("epoll_pwait2: ") + std::strerror(errno));
    for (int k = 0; k < n; ++k)
      onEvent(size_t(events[size_t(k)].data.u64), events[size_t(k)].events);
  }

  void record(const Request& r, int status, int64_t at) {
    if (!r.measured) return;
    ++statuses_[status];
    latencies_.push_back(at - r.due);
    if (status > 0) lastReply_ = std::max(lastReply_, at);
    const bool ok = status == 200;
    if (!ok) ++failures_;
  }

  void report(int64_t windowStart, int64_t windowEnd, const CpuSample& a, const CpuSample& b) {
    std::sort(latencies_.begin(), latencies_.end());
    auto pct = [&](double p) {
      if (latencies_.empty()) return 0.0;
      size_t rank = size_t(std::ceil(p * double(latencies_.size())));
      return double(latencies_[std::clamp<size_t>(rank, 1, latencies_.size()) - 1]) / 1e6;
    };
    uint64_t answered = 0;
    std::string replies;
    for (const auto& [status, count] : statuses_) {
      if (status > 0) answered += count;
      const char* name = status == kClosed       ? "closed"
                         : status == kUnanswered ? "unanswered"
                         : status == kSkipped    ? "skipped"
                                                 : nullptr;
      if (!replies.empty()) replies += ",";
      replies += (name ? std::string(name) : std::to_string(status)) + ":" + std::to_string(count);
    }
    const double wall = double(std::max<int64_t>(b.at - a.at, 1)) / kNanosPerSecond;
    auto share = [&](double cpu) {
      return std::to_string(int(std::lround(100 * cpu / wall))) + "%";
    };
    double db = 0;
    for (const auto& [pid, cpu] : b.db) {
      auto it = a.db.find(pid);
      db += cpu - (it == a.db.end() ? 0 : it->second);
    }
    // Replies per second over the window, or up to the last reply when the
    // server fell behind and answered after it.
    const int64_t span = std::max(windowEnd, lastReply_) - windowStart;
    std::printf(
        "label=%s mode=%s devices=%zu seconds=%g warmup=%g pool=%d opened=%llu due=%llu sent=%llu "
        "locates=%llu replies=%s non200=%llu p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f "
        "rate=%.1f target_rate=%.1f client_cpu=%s server_cpu=%s db_cpu=%s\n",
        o_.label.c_str(), o_.staticMode ? "static" : "hub", devices_.size(), o_.seconds, o_.warmup,
        o_.connections, (unsigned long long)opened_, (unsigned long long)due_,
        (unsigned long long)sent_, (unsigned long long)measuredLocates_,
        replies.empty() ? "none" : replies.c_str(), (unsigned long long)failures_, pct(0.50),
        pct(0.90), pct(0.99), pct(1.0), double(answered) / (double(span) / kNanosPerSecond),
        double(devices_.size()) / 10.0 * (1 + o_.locateRatio), share(b.client - a.client).c_str(),
        o_.serverPid ? share(b.server - a.server).c_str() : "-",
        o_.dbPid ? share(db).c_str() : "-");
  }

  const Options& o_;
  int epoll_ = -1;
  std::vector<Conn> conns_;
  std::deque<size_t> idle_;  // may name connections closed since; skipped when popped
  size_t connecting_ = 0;
  size_t busy_ = 0;
  uint64_t opened_ = 0;
  std::deque<Request> pending_;
  std::vector<Device> devices_;
  std::vector<std::string> keys_;
  ReplyFn onReply_;
  int64_t windowStart_ = 0;
  int64_t windowEnd_ = 0;
  uint64_t due_ = 0;
  uint64_t sent_ = 0;
  uint64_t measuredLocates_ = 0;
  uint64_t failures_ = 0;
  int64_t lastReply_ = 0;
  std::map<int, uint64_t> statuses_;
  std::vector<int64_t> latencies_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  Load load(o);
  load.Connect();
  if (o.staticMode) {
    load.StaticKeys();
  } else {
    load.Setup();
  }
  load.Run();
  return 0;
}
