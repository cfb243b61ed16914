/*
 * Runs a private PostgreSQL server for tests. Start picks the newest installed binaries and the
 * account to run as, runs initdb in a fresh mkdtemp directory, launches postgres with its socket
 * there, and polls PQping until it answers. spawn forks each child with its output appended to a
 * log and, for the server, ties a SIGQUIT to the end of the calling thread. NewDatabase creates
 * numbered databases over one admin connection under mu_; the destructor stops the server and
 * deletes the directory, and SharedTestPostgres keeps one instance for the whole program.
 */
#include "testsupport/test_postgres.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace inkrelay::testsupport {

namespace {

using namespace std::chrono_literals;

constexpr char kInstallRoot[] = "/usr/lib/postgresql";
// Generous: a loaded machine with sanitizers running beside it.
constexpr auto kStartLimit = 60s;
constexpr auto kStopLimit = 20s;

// Who the server runs as: this process's user, or the postgres user under root.
struct Account {
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

base::Result<Account> serverAccount() {
  if (::geteuid() != 0) return Account{};
  const passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) {
    return base::Fail(
        base::Error::Text("running as root, and there is no postgres user to run the server as"));
  }
  return Account{true, pw->pw_uid, pw->pw_gid};
}

// The bin directory of the newest installed server.
base::Result<std::string> serverBinaries() {
  int newest = -1;
  std::error_code ec;
  // The error_code overload turns a missing install root into an empty loop instead of an
  // exception, which then ends in the error below.
  for (const auto& entry : std::filesystem::directory_iterator(kInstallRoot, ec)) {
    const std::string name = entry.path().filename().string();
    // atoi reads leading digits, so "16" gives 16 and a name without them counts as 0; with
    // executable "15" and "16" directories the result is ".../16/bin".
    const int version = std::atoi(name.c_str());
    if (version > newest && ::access((entry.path() / "bin/postgres").c_str(), X_OK) == 0 &&
        ::access((entry.path() / "bin/initdb").c_str(), X_OK) == 0) {
      newest = version;
    }
  }
  if (newest < 0) {
    return base::Fail(base::Error::Text(
        "no PostgreSQL server in /usr/lib/postgresql/*/bin: install the postgresql package "
        "(scripts/setup.sh does)"));
  }
  return std::string(kInstallRoot) + "/" + std::to_string(newest) + "/bin";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string logTail(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
  return trimmed(std::move(text));
}

// Forks and runs argv in dir as account, with standard output and error
// appended to logPath. With stopWithThisThread the kernel sends the child
// SIGQUIT (the server's immediate shutdown) when the calling thread ends.
base::Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& dir,
                          const std::string& logPath, const Account& account,
                          bool stopWithThisThread) {
  // Built before fork so the child only reads memory; the pointers stay valid because argv
  // outlives execv.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Taken before fork so the child can tell whether its parent already died before the death
  // signal was armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail(base::ErrnoError("fork", errno));
  if (pid > 0) return pid;
  // The child: only async-signal-safe calls from here on.
  const int in = ::open("/dev/null", O_RDONLY);
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Exit code 126 marks a setup failure in the child, kept apart from 127 for a failed execv.
  if (in < 0 || log < 0 || ::dup2(in, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) {
    ::_exit(126);
  }
  ::close_range(3, ~0U, 0);
  if (::chdir(dir.c_str()) != 0) ::_exit(126);
  // setgroups and setgid have to come before setuid, because once root is given up they are no
  // longer allowed.
  if (account.switchUser &&
      (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)) {
    ::_exit(126);
  }
  // After the switch of user, which clears the setting.
  if (stopWithThisThread) {
    // If the parent exited between fork and prctl, no death signal would ever come, so the child
    // quits instead.
    if (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent) ::_exit(126);
  }
  ::execv(args[0], args.data());
  ::_exit(127);
}

std::string exitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Waits for pid at most limit; the status, or nothing when it still runs.
std::optional<int> waitFor(pid_t pid, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return status;
    // A limit of 0s, as Start uses, makes this a single non-blocking check.
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// Asks for an immediate shutdown, waits up to kStopLimit, then kills and reaps the process so no
// zombie stays.
void stopServer(pid_t pid) {
  ::kill(pid, SIGQUIT);
  if (waitFor(pid, kStopLimit)) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

TestPostgres::TestPostgres(std::string dir, pid_t pid) : dir_(std::move(dir)), pid_(pid) {}

TestPostgres::~TestPostgres() {
  PQfinish(admin_);
  // pid_ is -1 when Start already saw the server exit, so no signal goes to that pid.
  if (pid_ > 0) stopServer(pid_);
  std::error_code ignored;  // A leftover temporary directory hurts nobody.
  std::filesystem::remove_all(dir_, ignored);
}

base::Result<std::unique_ptr<TestPostgres>> TestPostgres::Start() {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Error::Wrap("start test postgresql", cause));
  };
  auto bin = serverBinaries();
  if (!bin) return fail(bin.error());
  auto account = serverAccount();
  if (!account) return fail(account.error());

  std::string dir = (std::filesystem::temp_directory_path() / "inkrelay-pg-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return fail(base::ErrnoError("mkdtemp", dir, errno));
  // Owns the directory until the server does.
  struct Cleanup {
    std::string dir;
    // Removes the directory on every early return until dir is cleared once a TestPostgres owns
    // it.
    ~Cleanup() {
      std::error_code ignored;
      if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{dir};
  // Under root the postgres user must be able to create the data directory, socket and logs
  // inside.
  if (account->switchUser && ::chown(dir.c_str(), account->uid, account->gid) != 0) {
    return fail(base::ErrnoError("chown", dir, errno));
  }

  const std::string data = dir + "/data";
  const std::string initLog = dir + "/initdb.log";
  // Trust authentication for the superuser postgres lets urlOf connect without a password;
  // --no-sync skips flushing to disk for speed.
  auto initdb = spawn({*bin + "/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8",
                       "--no-locale", "--no-sync"},
                      dir, initLog, *account, false);
  if (!initdb) return fail(initdb.error());
  int status = 0;
  ::waitpid(*initdb, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail(base::Error::Text("initdb: " + exitText(status) + ": " + logTail(initLog)));
  }

  const std::string serverLog = dir + "/server.log";
  // An empty listen_addresses disables TCP and -k puts the Unix socket in dir, which URL names as
  // host.
  auto server = spawn(
      {*bin + "/postgres", "-D", data, "-k", dir, "-c", "listen_addresses=", "-c", "fsync=off"},
      dir, serverLog, *account, true);
  if (!server) return fail(server.error());
  std::unique_ptr<TestPostgres> pg(new TestPostgres(dir, *server));
  // From here pg's destructor stops the server and removes the directory on any failure return.
  cleanup.dir.clear();

  const std::string url = pg->URL();
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (PQping(url.c_str()) != PQPING_OK) {
    if (auto exited = waitFor(*server, 0s)) {
      // The server has already exited, so the destructor must not signal or wait on it.
      pg->pid_ = -1;
      return fail(base::Error::Text("server: " + exitText(*exited) + ": " + logTail(serverLog)));
    }
    if (std::chrono::steady_clock::now() > until) {
      return fail(base::Error::Text("server did not accept connections: " + logTail(serverLog)));
    }
    std::this_thread::sleep_for(10ms);
  }
  return pg;
}

std::string TestPostgres::urlOf(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + dir_ + "&user=postgres";
}

std::string TestPostgres::URL() const { return urlOf("postgres"); }

base::Result<std::string> TestPostgres::NewDatabase() {
  std::lock_guard lock(mu_);
  if (admin_ == nullptr || PQstatus(admin_) != CONNECTION_OK) {
    PQfinish(admin_);
    admin_ = PQconnectdb(URL().c_str());
    if (PQstatus(admin_) != CONNECTION_OK) {
      return base::Fail(
          base::Error::Text("test postgresql: connect: " + trimmed(PQerrorMessage(admin_))));
    }
  }
  // The counter advances before CREATE DATABASE, so a failed name is never tried again: test1,
  // test2 and so on.
  const std::string name = "test" + std::to_string(++databases_);
  PGresult* res = PQexec(admin_, ("CREATE DATABASE " + name).c_str());
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
  const std::string message = ok ? "" : trimmed(PQresultErrorMessage(res));
  PQclear(res);
  if (!ok) return base::Fail(base::Error::Text("test postgresql: create database: " + message));
  return urlOf(name);
}

base::Result<TestPostgres*> SharedTestPostgres() {
  // Initialized once, thread-safely, on the first call; a failed start is kept too, so later
  // callers get the same error without another attempt.
  static const base::Result<std::unique_ptr<TestPostgres>> server = TestPostgres::Start();
  if (!server) return base::Fail(server.error());
  return server->get();
}

}  // namespace inkrelay::testsupport
