#include "net/server.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/server_connection.h"

namespace inkrelay::net {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// A worker with nothing to do for this long ends; the next request starts one.
constexpr auto kWorkerLinger = std::chrono::seconds(5);

// bench/thread_stack measures the deepest request path (uploads, a 40-file
// completion, refusals, the page) at under 48 KiB of a worker's stack, so 512
// KiB leaves a tenfold margin for deeper handlers to come; the sanitizers'
// redzones need several times more.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kThreadStackBytes = 2 << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kThreadStackBytes = 2 << 20;
#else
constexpr size_t kThreadStackBytes = 512 << 10;
#endif
#else
constexpr size_t kThreadStackBytes = 512 << 10;
#endif

void* threadMain(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Result<pthread_t> StartThread(const char* name, std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr); e != 0) return Fail(base::ErrnoError("start thread", e));
  (void)::pthread_attr_setstacksize(&attr, kThreadStackBytes);  // Only fails below the minimum.
  auto fn = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  int e = ::pthread_create(&thread, &attr, threadMain, fn.get());
  ::pthread_attr_destroy(&attr);
  if (e != 0) return Fail(base::ErrnoError("start thread", e));
  (void)fn.release();                        // the thread owns it now
  (void)::pthread_setname_np(thread, name);  // A name only helps; the thread runs without one.
  return thread;
}

void Server::State::wakeServersLocked() {
  for (int fd : stopFds) {
    // An eventfd write fails only when the counter would overflow; it is readable then anyway.
    (void)::eventfd_write(fd, 1);
  }
}

void Server::State::wakeReader() const {
  if (readerWake < 0) return;
  // As above: a full counter is readable anyway.
  (void)::eventfd_write(readerWake, 1);
}

Server::Server(platform::Clock& clock, Handler handler, ServerOptions options)
    : clock_(clock),
      handler_(std::move(handler)),
      options_(std::move(options)),
      state_(std::make_shared<State>()) {}

Server::~Server() {
  Close();
  std::optional<pthread_t> reader;
  std::vector<pthread_t> finished;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->conns.empty() && state_->stopFds.empty(); });
    state_->stopping = true;
    state_->work.notify_all();
    state_->wakeReader();
    state_->cv.wait(lock, [&] { return state_->workers == 0; });
    reader = state_->reader;
    finished.swap(state_->finished);
  }
  if (reader) ::pthread_join(*reader, nullptr);
  // The reader joined the workers that ended before it; these ended after.
  {
    std::lock_guard lock(state_->mu);
    finished.insert(finished.end(), state_->finished.begin(), state_->finished.end());
    state_->finished.clear();
  }
  for (pthread_t t : finished) ::pthread_join(t, nullptr);
  if (state_->epoll >= 0) ::close(state_->epoll);
  if (state_->readerWake >= 0) ::close(state_->readerWake);
}

void Server::log(std::string_view line) const {
  if (options_.ErrorLog) options_.ErrorLog(line);
}

Error Server::startReaderLocked(State& state) {
  if (state.reader) return {};
  if (state.epoll < 0) {
    state.epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (state.epoll < 0) return base::ErrnoError("epoll", errno);
  }
  if (state.readerWake < 0) {
    state.readerWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state.readerWake < 0) return base::ErrnoError("eventfd", errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(state.epoll, EPOLL_CTL_ADD, state.readerWake, &ev) < 0) {
      int e = errno;
      ::close(std::exchange(state.readerWake, -1));
      return base::ErrnoError("epoll", e);
    }
  }
  auto thread = StartThread("http-reader", [this] { readerLoop(); });
  if (!thread) return thread.error();
  state.reader = *thread;
  return {};
}

Error Server::Serve(Listener listener, AcceptWrap wrap) {
  std::shared_ptr<State> state = state_;
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return base::ErrnoError("eventfd", errno);
  {
    std::lock_guard lock(state->mu);
    if (state->shuttingDown) {
      ::close(stopFd);
      return kServerClosed;
    }
    if (Error err = startReaderLocked(*state)) {
      ::close(stopFd);
      return err;
    }
    state->stopFds.push_back(stopFd);
  }
  Error result;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto accepted = listener.Accept(stopFd, clock_);
    if (!accepted) {
      if (accepted.error().Is(kConnectionClosed)) {
        result = kServerClosed;
        break;
      }
      int e = base::ErrnoOf(accepted.error());
      if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) {
        result = accepted.error();
        break;
      }
      // Out of descriptors or memory: pause, then try again; the connections
      // being served will free some.
      backoff = std::min(backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2,
                         std::chrono::milliseconds(1000));
      log(fmt::format("http: Accept error: {}; retrying in {}ms", accepted.error().text(),
                      backoff.count()));
      std::unique_lock lock(state->mu);
      state->cv.wait_for(lock, backoff, [&] { return state->shuttingDown; });
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (wrap) {
      std::string remote = accepted->RemoteAddr;
      auto wrapped = wrap(std::move(*accepted));
      if (!wrapped) {
        log(fmt::format("http: refused connection from {}: {}", remote, wrapped.error().text()));
        continue;
      }
      *accepted = std::move(*wrapped);
    }
    auto conn = std::make_shared<Conn>();
    conn->interrupt = accepted->Socket->Interrupter();
    std::string_view remote = accepted->RemoteAddr;
    conn->peerHost = std::string(remote.substr(0, remote.rfind(':')));
    conn->accepted = std::move(*accepted);
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    conn->ctx = ctx;
    conn->cancel = cancel;
    // The reader admits it: it knows what the waiting connections hold.
    std::lock_guard lock(state->mu);
    if (state->shuttingDown) continue;  // closed when `conn` goes
    state->conns.push_front(conn);
    conn->self = state->conns.begin();
    state->incoming.push_back(std::move(conn));
    state->wakeReader();
  }
  listener.Close();
  std::lock_guard lock(state->mu);
  std::erase(state->stopFds, stopFd);
  ::close(stopFd);
  state->cv.notify_all();
  return result;
}

void Server::dispatch(const std::shared_ptr<Conn>& conn) {
  std::unique_lock lock(state_->mu);
  State& st = *state_;
  conn->phase = Conn::Phase::kReady;
  st.ready.push_back(conn);
  if (st.idleWorkers >= st.ready.size() ||
      st.workers >= std::max<size_t>(options_.MaxConnections, 1)) {
    st.work.notify_one();
    return;
  }
  auto thread = StartThread("http-worker", [this] { workerLoop(); });
  if (thread) {
    ++st.workers;
    return;
  }
  if (st.workers > 0) return;  // a running worker takes it in turn
  st.ready.pop_back();
  lock.unlock();
  log(fmt::format("http: refused connection from {}: {}", conn->accepted.RemoteAddr,
                  thread.error().text()));
  closeConn(conn);
}

void Server::workerLoop() {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  for (;;) {
    ++st.idleWorkers;
    st.work.wait_for(lock, kWorkerLinger, [&] { return !st.ready.empty() || st.stopping; });
    --st.idleWorkers;
    if (st.ready.empty()) break;  // idle too long, or the server is going
    std::shared_ptr<Conn> conn = std::move(st.ready.front());
    st.ready.pop_front();
    conn->phase = Conn::Phase::kServing;
    lock.unlock();
    Connection::Next next = Connection(*this, *conn).Serve();
    lock.lock();
    bool close = next == Connection::Next::kClose || st.forced ||
                 (next == Connection::Next::kKeep && st.shuttingDown);
    if (!close) {
      conn->phase =
          next == Connection::Next::kKeep ? Conn::Phase::kWaiting : Conn::Phase::kLingering;
      st.incoming.push_back(std::move(conn));
      st.wakeReader();
      continue;
    }
    lock.unlock();
    closeConn(conn);
    conn.reset();
    lock.lock();
  }
  --st.workers;
  st.finished.push_back(::pthread_self());
  st.cv.notify_all();
}

void Server::closeConn(const std::shared_ptr<Conn>& conn) {
  conn->cancel();
  conn->accepted.Socket.reset();
  std::lock_guard lock(state_->mu);
  state_->conns.erase(conn->self);
  state_->cv.notify_all();
}

Error Server::Shutdown(const base::Context& ctx) {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mu);
    state->shuttingDown = true;
    state->wakeServersLocked();
    // The reader closes the connections that wait for a request.
    state->wakeReader();
  }
  uint64_t id = ctx.OnCancel([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  bool drained;
  {
    std::unique_lock lock(state->mu);
    auto drainedNow = [&] { return state->conns.empty() && state->stopFds.empty(); };
    auto deadline = ctx.Deadline();
    while (!drainedNow() && !ctx.Done()) {
      if (deadline) {
        state->cv.wait_until(lock, *deadline);
      } else {
        state->cv.wait(lock);
      }
    }
    drained = drainedNow();
  }
  ctx.RemoveCallback(id);
  if (drained) return {};
  forceClose();
  return ctx.Err();
}

void Server::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->shuttingDown = true;
    state_->wakeServersLocked();
    state_->cv.notify_all();
  }
  forceClose();
}

void Server::forceClose() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(state_->mu);
    state_->forced = true;
    state_->wakeReader();
    conns.assign(state_->conns.begin(), state_->conns.end());
  }
  // Cancelling runs the request contexts' callbacks: never under the lock.
  // The socket goes first, so a handler woken by its context cannot write.
  for (auto& conn : conns) {
    conn->interrupt();
    conn->cancel();
  }
}

}  // namespace inkrelay::net
