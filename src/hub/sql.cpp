#include "hub/sql.h"

#include <chrono>
#include <thread>

#include "hub/sql_engine.h"

namespace inkrelay::hub {

namespace {

using namespace std::chrono_literals;

// Long enough for a burst of requests to drain through the pool; short enough
// that a wedged database shows up as failed requests rather than a hang.
constexpr auto kConnectionWait = 5s;
constexpr int kTransactionAttempts = 5;
// Times the attempt number: lets the transaction that won a deadlock finish.
constexpr auto kRetryPause = 2ms;

// The connection a transaction's function sees: after the first failed
// statement every later one fails with the same error, as PostgreSQL's aborted
// transaction would, so that both engines behave alike.
class TransactionConnection final : public SqlConnection {
 public:
  explicit TransactionConnection(EngineConnection& conn) : conn_(conn) {}

  base::Result<SqlResult> Exec(std::string_view sql, std::span<const SqlParam> params) override {
    if (failed_) return base::Fail(failed_);
    auto result = conn_.Exec(sql, params);
    if (!result) failed_ = result.error();
    return result;
  }

  base::Error ExecScript(std::string_view sql) override {
    if (failed_) return failed_;
    failed_ = conn_.ExecScript(sql);
    return failed_;
  }

  const base::Error& failed() const { return failed_; }

 private:
  EngineConnection& conn_;
  base::Error failed_;
};

base::Error transactOnce(EngineConnection& conn,
                         const std::function<base::Error(SqlConnection&)>& fn) {
  if (base::Error err = conn.Begin()) return base::Error::Wrap("begin transaction", err);
  TransactionConnection tx(conn);
  base::Error err = fn(tx);
  // fn carried on past a failed statement: the transaction cannot commit.
  if (!err && tx.failed()) err = base::Error::Wrap("statement failed in transaction", tx.failed());
  if (!err) {
    if (base::Error commit = conn.Commit()) err = base::Error::Wrap("commit", commit);
  }
  if (err) conn.Rollback();
  return err;
}

bool isPostgresURL(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

}  // namespace

PooledDatabase::PooledDatabase(std::string engine,
                               std::vector<std::unique_ptr<EngineConnection>> connections)
    : engine_(std::move(engine)), connections_(std::move(connections)) {
  for (const auto& conn : connections_) free_.push_back(conn.get());
}

base::Error PooledDatabase::withConnection(
    const std::function<base::Error(EngineConnection&)>& fn) {
  EngineConnection* conn = nullptr;
  {
    std::unique_lock lock(mu_);
    if (!freed_.wait_for(lock, kConnectionWait, [&] { return !free_.empty(); })) {
      return base::Error::Detail(
          kSqlUnavailable,
          engine_ + ": no free connection after " + std::to_string(kConnectionWait.count()) + "s");
    }
    conn = free_.back();
    free_.pop_back();
  }
  base::Error err = fn(*conn);
  // The next user starts outside any transaction, whatever this one left.
  conn->Rollback();
  {
    std::lock_guard lock(mu_);
    free_.push_back(conn);
  }
  freed_.notify_one();
  return err;
}

base::Error PooledDatabase::With(const std::function<base::Error(SqlConnection&)>& fn) {
  return withConnection([&](EngineConnection& conn) { return fn(conn); });
}

base::Error PooledDatabase::Transaction(const std::function<base::Error(SqlConnection&)>& fn) {
  for (int attempt = 1;; ++attempt) {
    base::Error err =
        withConnection([&](EngineConnection& conn) { return transactOnce(conn, fn); });
    if (!err.Is(kSqlBusy) || attempt == kTransactionAttempts) return err;
    std::this_thread::sleep_for(attempt * kRetryPause);
  }
}

base::Result<std::unique_ptr<SqlDatabase>> OpenDatabase(const std::string& db, size_t poolSize) {
  const bool postgres = isPostgresURL(db);
  if (poolSize == 0) {
    return base::Fail(base::Error::Text(postgres ? "connect postgresql: pool size 0"
                                                 : "open sqlite " + db + ": pool size 0"));
  }
  return postgres ? OpenPostgresDatabase(db, poolSize) : OpenSqliteDatabase(db, poolSize);
}

}  // namespace inkrelay::hub
