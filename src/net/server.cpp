#include "net/server.h"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "net/server_connection.h"

namespace inkrelay::net {

using base::Error;

void Server::State::wakeServersLocked() {
  for (int fd : stopFds) {
    uint64_t one = 1;
    // An eventfd write fails only when the counter would overflow; it is readable then anyway.
    (void)!::write(fd, &one, sizeof one);
  }
}

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(std::move(options)),
      state_(std::make_shared<State>()) {}

Server::~Server() {
  Close();
  std::vector<std::thread> finished;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->conns.empty() && state_->stopFds.empty(); });
    finished.swap(state_->finished);
  }
  for (auto& t : finished) t.join();
}

void Server::log(std::string_view line) const {
  if (options_.ErrorLog) options_.ErrorLog(line);
}

Error Server::Serve(Listener listener) {
  std::shared_ptr<State> state = state_;
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) return base::ErrnoError("eventfd", errno);
  {
    std::lock_guard lock(state->mu);
    if (state->shuttingDown) {
      ::close(stopFd);
      return kServerClosed;
    }
    state->stopFds.push_back(stopFd);
  }
  Error result;
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto accepted = listener.Accept(stopFd);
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
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(state->mu);
      finished.swap(state->finished);
      startConnectionLocked(*state, std::move(*accepted));
    }
    for (auto& t : finished) t.join();
  }
  listener.Close();
  std::lock_guard lock(state->mu);
  std::erase(state->stopFds, stopFd);
  ::close(stopFd);
  state->cv.notify_all();
  return result;
}

void Server::startConnectionLocked(State& state, Accepted accepted) {
  // A connection that is not served is closed when `accepted` goes.
  if (state.shuttingDown) return;
  if (state.conns.size() >= options_.MaxConnections) {
    log(fmt::format("http: refused connection from {}: {} connections open", accepted.RemoteAddr,
                    state.conns.size()));
    return;
  }
  auto conn = std::make_shared<Conn>();
  conn->interrupt = accepted.Socket->Interrupter();
  conn->accepted = std::move(accepted);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  conn->ctx = ctx;
  conn->cancel = cancel;
  state.conns.push_back(conn);
  try {
    // The new thread waits for the lock before it can finish and move this handle.
    conn->thread = std::thread([this, conn] { serveConnection(conn); });
  } catch (const std::system_error& e) {
    state.conns.pop_back();
    log(fmt::format("http: refused connection from {}: {}", conn->accepted.RemoteAddr, e.what()));
  }
}

void Server::serveConnection(const std::shared_ptr<Conn>& conn) {
  Connection(*this, *conn).Run();
  conn->cancel();
  conn->accepted.Socket.reset();
  std::lock_guard lock(state_->mu);
  state_->conns.remove(conn);
  state_->finished.push_back(std::move(conn->thread));
  state_->cv.notify_all();
}

Error Server::Shutdown(const base::Context& ctx) {
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard lock(state->mu);
    state->shuttingDown = true;
    state->wakeServersLocked();
    for (auto& conn : state->conns) {
      if (conn->idle) conn->interrupt();
    }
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
