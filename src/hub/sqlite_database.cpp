#include <fcntl.h>
#include <sqlite3.h>

#include <charconv>
#include <mutex>

#include "hub/sql_engine.h"
#include "platform/filesystem.h"

namespace inkrelay::hub {

namespace {

// How long a statement waits for another process's write lock before kSqlBusy.
constexpr int kBusyTimeoutMs = 5000;

base::Error sqliteError(int rc, std::string_view message) {
  std::string text = "sqlite: " + std::string(message);
  if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return base::Error::Detail(kSqlConflict, text);
  }
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    return base::Error::Detail(kSqlBusy, text);
  return base::Error::Text(std::move(text));
}

// A prepared statement and, for each of its parameter slots, the index of the
// caller's parameter that fills it ($N is N - 1; a $N used twice is one slot).
struct Statement {
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }

  sqlite3_stmt* stmt = nullptr;
  std::vector<size_t> slots;
};

base::Result<size_t> parameterIndex(const char* name) {
  const std::string_view text = name != nullptr ? name : "?";
  size_t n = 0;
  if (text.size() >= 2 && text[0] == '$') {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data() + 1, end, n);
    if (ec == std::errc() && ptr == end && n >= 1) return n - 1;
  }
  return base::Fail(base::Error::Text("sqlite: parameter " + std::string(text) + " is not $N"));
}

// What may follow the one statement of an Exec.
bool onlySeparators(std::string_view rest) {
  return rest.find_first_not_of(" \t\r\n;") == std::string_view::npos;
}

int bind(sqlite3_stmt* stmt, int slot, const SqlParam& param) {
  if (const auto* n = std::get_if<int64_t>(&param)) return sqlite3_bind_int64(stmt, slot, *n);
  if (const auto* s = std::get_if<std::string>(&param)) {
    // Static: the caller's text outlives the step, and the bindings are cleared after it.
    return sqlite3_bind_text64(stmt, slot, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  return sqlite3_bind_null(stmt, slot);
}

SqlRow row(sqlite3_stmt* stmt) {
  const int columns = sqlite3_column_count(stmt);
  SqlRow out;
  out.reserve(columns);
  for (int i = 0; i < columns; ++i) {
    if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
      out.emplace_back();
      continue;
    }
    // Integers and reals come back in SQLite's own decimal text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    out.emplace_back(text != nullptr ? std::string(text, sqlite3_column_bytes(stmt, i)) : "");
  }
  return out;
}

class SqliteConnection final : public EngineConnection {
 public:
  // Takes ownership of db. writer is shared by the connections of one database.
  SqliteConnection(sqlite3* db, std::shared_ptr<std::mutex> writer)
      : db_(db), writer_(std::move(writer)) {}
  ~SqliteConnection() override {
    statements_.Clear();
    sqlite3_close_v2(db_);
  }

  base::Error Configure() {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // WAL lets readers run beside the writer. With synchronous=NORMAL a commit
    // is in the kernel's hands when COMMIT returns, so a killed process loses
    // nothing; only a power cut can lose the last commits before a checkpoint.
    auto mode = Exec("PRAGMA journal_mode=WAL", {});
    if (!mode) return mode.error();
    if (mode->Rows.size() != 1 || mode->Rows[0].size() != 1 || mode->Rows[0][0] != "wal") {
      return base::Error::Text("sqlite: the WAL journal cannot be used here");
    }
    return ExecScript("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
  }

  base::Result<SqlResult> Exec(std::string_view sql, std::span<const SqlParam> params) override {
    auto statement = prepared(sql);
    if (!statement) return base::Fail(statement.error());
    return run(**statement, params);
  }

  base::Error ExecScript(std::string_view sql) override {
    std::unique_lock<std::mutex> lock;
    if (!writeLock_.owns_lock()) lock = std::unique_lock(*writer_);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    base::Error err = sqliteError(rc, message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    return err;
  }

  base::Error Begin() override {
    writeLock_ = std::unique_lock(*writer_);
    base::Error err = simple("BEGIN IMMEDIATE");
    if (err) writeLock_.unlock();
    return err;
  }

  base::Error Commit() override {
    base::Error err = simple("COMMIT");
    if (!err) writeLock_.unlock();
    return err;
  }

  void Rollback() override {
    // Ignored: with no statement pending, ROLLBACK fails only on an I/O error,
    // and SQLite then rolls the journal back on the next access.
    if (sqlite3_get_autocommit(db_) == 0) (void)simple("ROLLBACK");
    if (writeLock_.owns_lock()) writeLock_.unlock();
  }

 private:
  base::Error simple(std::string_view sql) {
    auto result = Exec(sql, {});
    return result ? base::Error() : result.error();
  }

  base::Result<Statement*> prepared(std::string_view sql) {
    if (auto* cached = statements_.Find(sql)) return cached->get();
    auto statement = std::make_unique<Statement>();
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement->stmt, &tail);
    if (rc != SQLITE_OK) return base::Fail(sqliteError(rc, sqlite3_errmsg(db_)));
    if (statement->stmt == nullptr) return base::Fail(base::Error::Text("sqlite: no statement"));
    if (!onlySeparators(sql.substr(tail - sql.data()))) {
      return base::Fail(base::Error::Text("sqlite: more than one statement"));
    }
    const int slots = sqlite3_bind_parameter_count(statement->stmt);
    for (int slot = 1; slot <= slots; ++slot) {
      auto index = parameterIndex(sqlite3_bind_parameter_name(statement->stmt, slot));
      if (!index) return base::Fail(index.error());
      statement->slots.push_back(*index);
    }
    Statement* out = statement.get();
    // The statement dropped to make room, if any, is finalised here.
    statements_.Insert(std::string(sql), std::move(statement));
    return out;
  }

  base::Result<SqlResult> run(Statement& statement, std::span<const SqlParam> params) {
    sqlite3_stmt* stmt = statement.stmt;
    std::unique_lock<std::mutex> lock;
    // Reset before the write lock goes, and unbind: the texts are the caller's.
    struct Reset {
      sqlite3_stmt* stmt;
      ~Reset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      }
    } reset{stmt};
    for (size_t slot = 0; slot < statement.slots.size(); ++slot) {
      const size_t index = statement.slots[slot];
      if (index >= params.size()) {
        return base::Fail(
            base::Error::Text("sqlite: no value for parameter $" + std::to_string(index + 1)));
      }
      const int rc = bind(stmt, static_cast<int>(slot) + 1, params[index]);
      if (rc != SQLITE_OK) return base::Fail(sqliteError(rc, sqlite3_errmsg(db_)));
    }
    if (!writeLock_.owns_lock() && sqlite3_stmt_readonly(stmt) == 0) {
      lock = std::unique_lock(*writer_);
    }
    const int64_t before = sqlite3_total_changes64(db_);
    SqlResult out;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) out.Rows.push_back(row(stmt));
    if (rc != SQLITE_DONE) return base::Fail(sqliteError(rc, sqlite3_errmsg(db_)));
    // The total stays put for reads and schema changes, whose changes() would
    // still count the last write.
    if (sqlite3_total_changes64(db_) != before) out.Changed = sqlite3_changes64(db_);
    return out;
  }

  sqlite3* const db_;
  // One writer at a time in this process, taken after a connection of the pool:
  // threads queue on the mutex instead of meeting SQLite's lock, whose busy
  // handler sleeps milliseconds between tries. Other processes writing the same
  // file still meet the busy timeout.
  const std::shared_ptr<std::mutex> writer_;
  std::unique_lock<std::mutex> writeLock_;  // held from Begin to Commit or Rollback
  StatementCache<std::unique_ptr<Statement>> statements_{kStatementCacheCapacity};
};

// Created here rather than by SQLite, which would make it readable by everyone;
// SQLite gives its journal files the database file's mode.
base::Error createPrivately(const std::string& path) {
  platform::LinuxFileSystem fs;
  auto fd = fs.Open(path, O_RDWR | O_CREAT, 0600);
  if (!fd) return fd.error();
  return fs.Close(*fd);
}

base::Result<std::unique_ptr<EngineConnection>> connect(const std::string& path,
                                                        std::shared_ptr<std::mutex> writer) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = sqliteError(rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return base::Fail(err);
  }
  auto conn = std::make_unique<SqliteConnection>(db, std::move(writer));
  if (base::Error err = conn->Configure()) return base::Fail(err);
  return conn;
}

}  // namespace

base::Result<std::unique_ptr<SqlDatabase>> OpenSqliteDatabase(const std::string& path,
                                                              size_t poolSize) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Error::Wrap("open sqlite " + path, cause));
  };
  // Every connection of the pool would see a database of its own.
  if (path.empty() || path == ":memory:") return fail(base::Error::Text("a file path is needed"));
  if (base::Error err = createPrivately(path)) return fail(err);
  auto writer = std::make_shared<std::mutex>();
  std::vector<std::unique_ptr<EngineConnection>> connections;
  for (size_t i = 0; i < poolSize; ++i) {
    auto conn = connect(path, writer);
    if (!conn) return fail(conn.error());
    connections.push_back(std::move(*conn));
  }
  return std::make_unique<PooledDatabase>("sqlite", std::move(connections));
}

}  // namespace inkrelay::hub
