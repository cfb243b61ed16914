#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

struct pg_conn;

namespace inkrelay::testsupport {

// A PostgreSQL server of the test program's own, from the installed Debian
// packages (/usr/lib/postgresql/<version>/bin, the newest): a cluster made by
// initdb in a fresh temporary directory, listening on a Unix socket in that
// directory and on no TCP port, with fsync off and trust authentication for
// the user "postgres". Under root it runs as the postgres user that the
// package creates, since the server refuses to run as root.
//
// The server is a child of this process. The destructor stops it (an
// immediate shutdown) and removes the directory. Should the thread that
// called Start end first, as when a test program crashes, the kernel tells
// the server to shut down: call Start from the main thread, as a
// function-local static or a test environment does, so one server serves the
// whole test program.
class TestPostgres {
 public:
  // Makes the cluster and starts the server, returning once it accepts
  // connections. Fails, without skipping anything, when the server's programs
  // are not installed (scripts/setup.sh installs them) or the server does not
  // start; the error carries the end of its log.
  static base::Result<std::unique_ptr<TestPostgres>> Start();
  ~TestPostgres();
  TestPostgres(const TestPostgres&) = delete;
  TestPostgres& operator=(const TestPostgres&) = delete;

  // The server's own database:
  // "postgresql:///postgres?host=<socket directory>&user=postgres".
  std::string URL() const;
  // Creates a new empty database and returns its URL, the same as URL() with
  // another name. Thread-safe.
  base::Result<std::string> NewDatabase();

 private:
  TestPostgres(std::string dir, pid_t pid);
  std::string urlOf(const std::string& database) const;

  const std::string dir_;  // the cluster, the socket and the logs
  pid_t pid_;              // the postmaster
  std::mutex mu_;
  pg_conn* admin_ = nullptr;  // Guarded by mu_. Opened by the first NewDatabase.
  int databases_ = 0;         // Guarded by mu_.
};

// The test program's one server, started by the first caller (a test, on the
// main thread) and stopped when the program exits; its error when it could
// not start.
base::Result<TestPostgres*> SharedTestPostgres();

}  // namespace inkrelay::testsupport
