#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace inkrelay::platform {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;

namespace {

using Clock = std::chrono::steady_clock;

// An owned descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(release());
  }

 private:
  int fd_ = -1;
};

// A pipe whose ends never land on descriptors 0 to 2, so that placing an end
// on a standard stream in the child is always a real dup2.
Error makePipe(Fd& readEnd, Fd& writeEnd, int extraFlags = 0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extraFlags) != 0) return base::ErrnoError("create pipe", errno);
  for (int& fd : fds) {
    if (fd > 2) continue;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fd);
    fd = moved;
    if (moved < 0) {
      if (fds[0] >= 0) ::close(fds[0]);
      if (fds[1] >= 0) ::close(fds[1]);
      return base::ErrnoError("create pipe", err);
    }
  }
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
  return {};
}

// Wakes a run's poll loop from other threads (the exit waiter, a cancellation).
// Shared, so a late writer never touches a closed descriptor.
struct WakePipe {
  Fd readEnd;
  Fd writeEnd;

  void poke() const {
    char c = 1;
    // A full pipe already holds a wake-up; nothing else to do on failure.
    (void)!::write(writeEnd.get(), &c, 1);
  }
  void drain() const {
    std::array<char, 64> buf;
    while (::read(readEnd.get(), buf.data(), buf.size()) > 0) {
    }
  }
};

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* descr = sigdescr_np(WTERMSIG(status));
    std::string text = descr != nullptr ? descr : "signal " + std::to_string(WTERMSIG(status));
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    if (WCOREDUMP(status)) text += " (core dumped)";
    return "signal: " + text;
  }
  return "unknown wait status " + std::to_string(status);
}

// What the exit waiter saw, shared between the waiter thread and the handle.
struct ChildState {
  explicit ChildState(pid_t p) : pid(p) {}

  const pid_t pid;
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;               // Guarded by mu.
  int status = 0;                    // Guarded by mu.
  Error waitErr;                     // Guarded by mu.
  std::shared_ptr<WakePipe> notify;  // Guarded by mu.

  // The exit is observed without reaping it first, and reaped only under mu:
  // a signal sent under mu can then never reach a recycled process id.
  void awaitExit() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::shared_ptr<WakePipe> wake;
    {
      std::lock_guard lock(mu);
      int st = 0;
      pid_t got;
      do {
        got = ::waitpid(pid, &st, 0);
      } while (got < 0 && errno == EINTR);
      if (got < 0) waitErr = base::ErrnoError("wait", errno);
      status = st;
      exited = true;
      wake = notify;
    }
    cv.notify_all();
    if (wake) wake->poke();
  }

  Error signal(int sig) {
    std::lock_guard lock(mu);
    if (exited) return kProcessDone;
    if (::kill(pid, sig) != 0) return base::ErrnoError("signal process", errno);
    return {};
  }

  bool hasExited() {
    std::lock_guard lock(mu);
    return exited;
  }

  void waitExited() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return exited; });
  }

  // Success for status 0; otherwise the exit or wait error.
  Error outcome() {
    std::lock_guard lock(mu);
    if (waitErr) return waitErr;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return Error::Detail(kProcessExit, exitText(status));
  }
};

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with the extra entries in place of inherited ones
// of the same name; among the extras the last one of a name wins.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string_view, std::string_view> last;
  for (const auto& e : extra) last[envName(e)] = e;
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!last.contains(envName(*e))) env.emplace_back(*e);
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    if (last[envName(extra[i])].data() == extra[i].data()) env.push_back(extra[i]);
  }
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Descriptors for the child's output streams: -1 means inherit, -2 the null
// device, anything else a pipe's write end.
constexpr int kInheritFd = -1;
constexpr int kNullFd = -2;

struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Result<pid_t> spawn(const std::string& path, const Command& command, int outFd, int errFd,
                    bool merge) {
  SpawnAttr sa;
  // The child starts with no blocked signals and default dispositions, whatever
  // this process ignores or blocks for its own signal handling.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  auto place = [&](int fd, int target) {
    if (fd == kNullFd) {
      posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null", O_WRONLY, 0);
    }
    if (fd >= 0) posix_spawn_file_actions_adddup2(&sa.actions, fd, target);
  };
  place(outFd, 1);
  if (merge) {
    posix_spawn_file_actions_adddup2(&sa.actions, 1, 2);
  } else {
    place(errFd, 2);
  }
  // Nothing but the three streams crosses into the child, whether or not the
  // descriptor was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);

  std::vector<std::string> argv;
  argv.reserve(command.Args.size() + 1);
  argv.push_back(command.Path);
  argv.insert(argv.end(), command.Args.begin(), command.Args.end());
  std::vector<std::string> env = childEnvironment(command.ExtraEnv);
  auto cArgv = cStrings(argv);
  auto cEnv = cStrings(env);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &sa.actions, &sa.attr, cArgv.data(), cEnv.data());
  if (rc != 0) {
    return Fail(Error::Detail(kProcessStart, path + ": " + base::ErrnoError("", rc).text()));
  }
  return pid;
}

// A started child whose exit a detached waiter collects.
class LinuxChild final : public ChildProcess {
 public:
  explicit LinuxChild(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}

  int Pid() const override { return state_->pid; }
  Error Signal(int sig) override { return state_->signal(sig); }

  Error Wait(const Context& ctx) override {
    std::weak_ptr<ChildState> weak = state_;
    uint64_t id = ctx.OnCancel([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard lock(s->mu);
        s->cv.notify_all();
      }
    });
    bool exited;
    {
      std::unique_lock lock(state_->mu);
      while (!state_->exited && !ctx.Done()) {
        auto deadline = ctx.Deadline();
        if (deadline) {
          state_->cv.wait_until(lock, *deadline);
        } else {
          state_->cv.wait(lock);
        }
      }
      exited = state_->exited;
    }
    ctx.RemoveCallback(id);
    if (!exited) return ctx.Err();
    return state_->outcome();
  }

 private:
  std::shared_ptr<ChildState> state_;
};

// Reads one capture pipe into its buffer, keeping at most cap bytes.
struct Capture {
  Fd fd;
  std::string* out = nullptr;

  bool open() const { return fd.get() >= 0; }

  // Reads what is there; false when the stream has ended.
  bool read(size_t cap, bool& truncated) {
    std::array<char, 16384> buf;
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    size_t room = out->size() < cap ? cap - out->size() : 0;
    size_t keep = std::min(room, static_cast<size_t>(n));
    out->append(buf.data(), keep);
    if (keep < static_cast<size_t>(n)) truncated = true;
    return true;
  }
};

int pollTimeoutMs(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

struct PumpOutcome {
  bool killed = false;       // the context ended and the child was signalled for it
  bool forcedClose = false;  // output was still open when the wait delay ran out
};

// Reads the child's output until it has exited and its output has closed,
// killing it when ctx ends and giving up on its output after the wait delay.
PumpOutcome pump(const Context& ctx, const Command& command, ChildState& state,
                 const WakePipe& wake, Capture& out, Capture& err, bool& truncated) {
  bool cancelSent = false;
  PumpOutcome o;
  std::optional<Clock::time_point> delayEnd;
  for (;;) {
    bool exited = state.hasExited();
    if (!exited && !cancelSent && ctx.Done()) {
      cancelSent = true;
      o.killed = !state.signal(SIGKILL);
    }
    if ((exited || ctx.Done()) && !delayEnd && command.WaitDelay.count() > 0) {
      delayEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(command.WaitDelay);
    }
    bool outputOpen = out.open() || err.open();
    if (exited && !outputOpen) break;
    if (delayEnd && Clock::now() >= *delayEnd) {
      // Whatever still holds the output open is not the child we waited for;
      // stop listening to it rather than hang.
      o.forcedClose = outputOpen;
      out.fd.reset();
      err.fd.reset();
      if (!exited) {
        (void)state.signal(SIGKILL);  // Already killed once; it only has to die.
        state.waitExited();
      }
      break;
    }

    std::optional<Clock::time_point> until = delayEnd;
    if (!exited && !cancelSent) {
      if (auto deadline = ctx.Deadline()) until = until ? std::min(*until, *deadline) : *deadline;
    }
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    fds[n++] = {wake.readEnd.get(), POLLIN, 0};
    Capture* order[3] = {nullptr, nullptr, nullptr};
    for (Capture* c : {&out, &err}) {
      if (!c->open()) continue;
      order[n] = c;
      fds[n++] = {c->fd.get(), POLLIN, 0};
    }
    int rc = ::poll(fds.data(), n, pollTimeoutMs(until));
    if (rc < 0 && errno != EINTR) {
      // Cannot watch the pipes any more: end the child and stop reading.
      if (!exited) (void)state.signal(SIGKILL);
      out.fd.reset();
      err.fd.reset();
      state.waitExited();
      break;
    }
    if (rc <= 0) continue;
    if (fds[0].revents != 0) wake.drain();
    for (nfds_t i = 1; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (!order[i]->read(command.MaxOutputBytes, truncated)) order[i]->fd.reset();
    }
  }
  return o;
}

}  // namespace

Result<std::string> OwnExecutablePath() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return Fail(base::ErrnoError("read own executable path", errno));
  if (n == 0 || static_cast<size_t>(n) >= path.size()) {
    return Fail(Error::Text("read own executable path: unusable answer"));
  }
  path.resize(static_cast<size_t>(n));
  return path;
}

bool ProcessGone(int pid) {
  // Signal 0 only asks whether the process exists.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!name.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Relative entries would make the result depend on the working directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(Error::Detail(kCommandNotFound, name));
}

ProcessResult LinuxProcessRunner::Run(const Context& ctx, const Command& command) {
  ProcessResult result;
  if (Error err = ctx.Err()) {
    result.Err = err;
    return result;
  }
  auto path = LookPath(command.Path);
  if (!path) {
    result.Err = path.error();
    return result;
  }

  Capture out{Fd(), &result.Stdout};
  Capture err{Fd(), &result.Stderr};
  Fd outWrite;
  Fd errWrite;
  auto prepare = [](Stream s, Capture& capture, Fd& writeEnd) -> Result<int> {
    if (s == Stream::kInherit) return kInheritFd;
    if (s == Stream::kDiscard) return kNullFd;
    if (Error e = makePipe(capture.fd, writeEnd)) return Fail(Error::Wrap("start process", e));
    return writeEnd.get();
  };
  auto outFd = prepare(command.Stdout, out, outWrite);
  auto errFd =
      command.MergeStderr ? Result<int>(kInheritFd) : prepare(command.Stderr, err, errWrite);
  auto wake = std::make_shared<WakePipe>();
  Error wakeErr = makePipe(wake->readEnd, wake->writeEnd, O_NONBLOCK);
  if (!outFd || !errFd || wakeErr) {
    result.Err = !outFd   ? outFd.error()
                 : !errFd ? errFd.error()
                          : Error::Wrap("start process", wakeErr);
    return result;
  }

  auto pid = spawn(*path, command, *outFd, *errFd, command.MergeStderr);
  // The child holds its own copies of the write ends; ours must go so that the
  // pipes report end of file when the child (and anything it left) is done.
  outWrite.reset();
  errWrite.reset();
  if (!pid) {
    result.Err = pid.error();
    return result;
  }

  auto state = std::make_shared<ChildState>(*pid);
  state->notify = wake;
  std::thread waiter([state] { state->awaitExit(); });
  std::weak_ptr<WakePipe> weakWake = wake;
  uint64_t cancelId = ctx.OnCancel([weakWake] {
    if (auto w = weakWake.lock()) w->poke();
  });

  PumpOutcome outcome = pump(ctx, command, *state, *wake, out, err, result.Truncated);
  ctx.RemoveCallback(cancelId);
  waiter.join();
  if (Error e = state->outcome()) {
    result.Err = e;
  } else if (outcome.killed) {
    result.Err = ctx.Err();
  } else if (outcome.forcedClose) {
    result.Err = kWaitDelayExpired;
  }
  return result;
}

Result<std::unique_ptr<ChildProcess>> LinuxProcessRunner::Start(const Command& command) {
  if (command.Stdout == Stream::kCapture ||
      (!command.MergeStderr && command.Stderr == Stream::kCapture)) {
    return Fail(Error::Text("start process: captured output needs Run"));
  }
  auto path = LookPath(command.Path);
  if (!path) return Fail(path.error());
  int outFd = command.Stdout == Stream::kInherit ? kInheritFd : kNullFd;
  int errFd = command.Stderr == Stream::kInherit ? kInheritFd : kNullFd;
  auto pid = spawn(*path, command, outFd, errFd, command.MergeStderr);
  if (!pid) return Fail(pid.error());
  auto state = std::make_shared<ChildState>(*pid);
  // The waiter owns a share of the state, so the child may outlive its handle.
  std::thread([state] { state->awaitExit(); }).detach();
  return std::make_unique<LinuxChild>(std::move(state));
}

}  // namespace inkrelay::platform
