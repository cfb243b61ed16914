#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace inkrelay::hub {

// The little SQL the hub's store speaks, the same on SQLite and PostgreSQL.
// Statements are written once for both engines: parameters $1, $2, ...,
// integers for numbers, times and flags (PostgreSQL's booleans and timestamps
// read back differently from SQLite's), INSERT ... ON CONFLICT and RETURNING.

// A parameter: SQL NULL, a 64-bit integer or a text.
using SqlParam = std::variant<std::monostate, int64_t, std::string>;
// A result cell: NULL, or the value as text (integers in decimal).
using SqlValue = std::optional<std::string>;
using SqlRow = std::vector<SqlValue>;
struct SqlResult {
  std::vector<SqlRow> Rows;
  int64_t Changed = 0;  // rows inserted, updated or deleted by the statement
};

// Thrown nowhere: every failure is a base::Error. kSqlConflict is Is() for a
// unique/primary-key violation, kSqlBusy for "database is locked"/serialization
// failures that a caller may retry, kSqlUnavailable for a lost or refused connection.
// Error texts name the engine ("sqlite: ...", "postgresql: ...") and carry no
// parameter values.
inline constexpr base::Sentinel kSqlConflict{"sql: unique constraint violated"};
inline constexpr base::Sentinel kSqlBusy{"sql: busy"};
inline constexpr base::Sentinel kSqlUnavailable{"sql: database unavailable"};

// One connection, used by one thread at a time, and only inside the function
// that SqlDatabase::With or Transaction handed it to.
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // One statement whose parameters are written $1, $2, ... in the same text for
  // both engines (SQLite binds "$N" by name; PostgreSQL natively). Integers are
  // passed typed (int8 on PostgreSQL), texts as text. A parameter may be used
  // several times; every $N used needs a value. Each connection keeps the
  // prepared form of its most recently used statements, keyed by the text.
  virtual base::Result<SqlResult> Exec(std::string_view sql,
                                       std::span<const SqlParam> params = {}) = 0;
  // Several statements without parameters (schema creation); stops at the first
  // failure. PostgreSQL runs a script as one transaction, SQLite statement by
  // statement: run it inside Transaction to make it all-or-nothing on both.
  virtual base::Error ExecScript(std::string_view sql) = 0;
};

// A pool of connections to one database. Thread-safe. The functions given to
// With and Transaction must not call the database again (they would wait for
// a connection of their own); transactions are begun only by Transaction.
class SqlDatabase {
 public:
  virtual ~SqlDatabase() = default;
  // Runs fn on a connection of the pool, waiting for a free one (bounded: after
  // a few seconds kSqlUnavailable). fn's error is returned as it is. Each
  // statement commits on its own. A transaction fn left open is rolled back.
  virtual base::Error With(const std::function<base::Error(SqlConnection&)>& fn) = 0;
  // Runs fn inside BEGIN ... COMMIT (ROLLBACK when fn fails); retries the whole
  // transaction a few times on kSqlBusy, so fn may run more than once. A
  // statement that fails inside fails the transaction on both engines, even
  // when fn carries on (PostgreSQL could not commit it anyway): later
  // statements fail with the same error, and so does the commit. Use ON
  // CONFLICT where a conflict is expected.
  //
  // PostgreSQL runs at READ COMMITTED: a value read and then written back can
  // lose a concurrent update, so write in one statement (n = n + 1, ON
  // CONFLICT, UPDATE ... WHERE the old value). SQLite serialises transactions
  // (BEGIN IMMEDIATE).
  virtual base::Error Transaction(const std::function<base::Error(SqlConnection&)>& fn) = 0;
  virtual std::string_view Engine() const = 0;  // "sqlite" or "postgresql"
};

// The -db flag's value: a "postgresql://" or "postgres://" URL opens PostgreSQL
// through libpq with a pool of poolSize connections; anything else is a SQLite
// file path (created when missing, mode 0600, its directory must exist; WAL journal,
// synchronous=NORMAL so a killed process loses nothing committed, foreign keys on,
// busy timeout of a few seconds). Errors name the engine and never contain the URL's
// password (log-safe): "open sqlite <path>: ...", "connect postgresql: ...".
base::Result<std::unique_ptr<SqlDatabase>> OpenDatabase(const std::string& db, size_t poolSize);

}  // namespace inkrelay::hub
