/*
 * Checks the SQL layer the hub runs on against SQLite and PostgreSQL alike: parameter binding and
 * NULLs, the change counts of writes, how unique violations are classified, transactions that roll
 * back or retry on kSqlBusy, writers from two pools on one database, and the per-connection
 * statement cache. Each parameterized test gets a fresh database with kSchema from SqlTest and
 * runs statements through exec and query, which borrow a pooled connection with With.
 * Engine-specific tests then check that a SQLite file is private and keeps commits after its
 * process is killed, and that its open errors name the path. For PostgreSQL they check that
 * connect errors hide the password and that a lost session fails one call before reconnecting.
 */
#include "hub/sql.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "hub/sql_engine.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_postgres.h"

namespace inkrelay::hub {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::TestPostgres;
using Params = std::vector<SqlParam>;
using Rows = std::vector<SqlRow>;

// Several connections per pool, so threads of one pool can work at once.
constexpr size_t kPoolSize = 4;
// item.code is UNIQUE for the conflict tests, and counter.n is NOT NULL so that leaving it out
// gives a failure that must not be taken for a conflict.
constexpr char kSchema[] = R"(
  CREATE TABLE item (id BIGINT PRIMARY KEY, n BIGINT, s TEXT, code TEXT UNIQUE);
  CREATE TABLE counter (id BIGINT PRIMARY KEY, n BIGINT NOT NULL);
)";

// One server for the whole test program; each test makes its own database on it.
base::Result<TestPostgres*> postgres() { return testsupport::SharedTestPostgres(); }

// Runs one statement on a connection of the pool.
base::Result<SqlResult> exec(SqlDatabase& db, std::string_view sql, const Params& params = {}) {
  // The callback never fails, so a statement's own error comes back in out; if With still returns
  // an error, that one is returned instead.
  base::Result<SqlResult> out;
  base::Error err = db.With([&](SqlConnection& conn) {
    out = conn.Exec(sql, params);
    return base::Error();
  });
  if (err) return base::Fail(err);
  return out;
}

// The rows of a statement that must succeed.
Rows query(SqlDatabase& db, std::string_view sql, const Params& params = {}) {
  // On failure the statement and its error are reported and no rows come back, so the caller's
  // comparison fails too.
  auto result = exec(db, sql, params);
  EXPECT_TRUE(result) << sql << ": " << result.error();
  return result ? result->Rows : Rows{};
}

// A fresh database with kSchema for each test: a file in a temporary directory,
// or a new database on the test program's PostgreSQL server.
class SqlTest : public testing::TestWithParam<std::string> {
 protected:
  // Engine() must name the parameter's engine for the location given, a file path or a PostgreSQL
  // URL. The schema goes through ExecScript because Exec refuses more than one statement.
  void SetUp() override {
    if (GetParam() == "sqlite") {
      location_ = dir_ / "hub.db";
    } else {
      auto pg = postgres();
      ASSERT_TRUE(pg) << pg.error();
      auto url = (*pg)->NewDatabase();
      ASSERT_TRUE(url) << url.error();
      location_ = *url;
    }
    auto db = OpenDatabase(location_, kPoolSize);
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    ASSERT_EQ(db_->Engine(), GetParam());
    ASSERT_FALSE(db_->With([](SqlConnection& conn) { return conn.ExecScript(kSchema); }));
  }

  // dir_ is declared first so it is destroyed after db_ closes the file in it.
  TempDir dir_;
  std::string location_;
  std::unique_ptr<SqlDatabase> db_;
};

INSTANTIATE_TEST_SUITE_P(Engines, SqlTest, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

TEST_P(SqlTest, ParametersAndNullsRoundTrip) {
  // Quotes, non-ASCII text and the placeholder characters $1 and ? inside a value must come back
  // unchanged.
  const std::string text = "it's \"quoted\"; ünïcode ✓ $1 ?";
  ASSERT_TRUE(
      exec(*db_, "INSERT INTO item (id, n, s) VALUES ($1, $2, $3)", {int64_t{1}, INT64_MIN, text}));
  // SqlParam{} binds NULL, which reads back as std::nullopt while the empty string stays "";
  // INT64_MIN and INT64_MAX come back as decimal text.
  ASSERT_TRUE(exec(*db_, "INSERT INTO item (id, n, s, code) VALUES ($1, $2, $3, $4)",
                   {int64_t{2}, INT64_MAX, "", SqlParam{}}));
  EXPECT_EQ(query(*db_, "SELECT id, n, s, code FROM item ORDER BY id"),
            (Rows{{"1", "-9223372036854775808", text, std::nullopt},
                  {"2", "9223372036854775807", "", std::nullopt}}));

  // Each $N used twice, $2 before $1.
  EXPECT_EQ(query(*db_, "SELECT $2 || $2, $1 + $1", {int64_t{21}, "ab"}), (Rows{{"abab", "42"}}));
  // Only row 2 has n = INT64_MAX and no id equals it, so one row with s = "" comes back.
  EXPECT_EQ(query(*db_, "SELECT s FROM item WHERE n = $1 OR id = $1", {INT64_MAX}), (Rows{{""}}));
  // Too few values, or two statements in one Exec, are errors.
  EXPECT_FALSE(exec(*db_, "SELECT $1 + $2", {int64_t{1}})) << "a $N without a value";
  EXPECT_FALSE(exec(*db_, "SELECT 1; SELECT 2")) << "two statements";
}

TEST_P(SqlTest, UpsertReturnsAndWritesCountAsChanged) {
  // Changed counts rows written: each upsert writes one row, inserting 5 or updating 5 + 3 = 8; DO
  // NOTHING on a conflict writes and returns nothing; the UPDATE makes 9 and 10; SELECT and CREATE
  // TABLE count zero.
  const char* upsert =
      "INSERT INTO counter (id, n) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET n = counter.n "
      "+ excluded.n RETURNING n";
  struct Step {
    std::string sql;
    Params params;
    Rows rows;
    int64_t changed;
  };
  const Step steps[] = {
      {upsert, {int64_t{1}, int64_t{5}}, {{"5"}}, 1},
      {upsert, {int64_t{1}, int64_t{3}}, {{"8"}}, 1},
      {"INSERT INTO counter (id, n) VALUES ($1, $2) ON CONFLICT DO NOTHING RETURNING id",
       {int64_t{1}, int64_t{9}},
       {},
       0},
      {"INSERT INTO counter (id, n) VALUES ($1, $2) ON CONFLICT DO NOTHING",
       {int64_t{2}, int64_t{9}},
       {},
       1},
      {"UPDATE counter SET n = n + 1", {}, {}, 2},
      {"UPDATE counter SET n = 0 WHERE id = $1", {int64_t{99}}, {}, 0},
      {"SELECT id, n FROM counter ORDER BY id", {}, {{"1", "9"}, {"2", "10"}}, 0},
      {"DELETE FROM counter WHERE n > $1 RETURNING id", {int64_t{0}}, {{"1"}, {"2"}}, 2},
      {"CREATE TABLE later (x BIGINT)", {}, {}, 0},
  };
  // Steps run in order on the same table, so each expectation follows from those before it.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sql);
    auto result = exec(*db_, step.sql, step.params);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->Rows, step.rows);
    EXPECT_EQ(result->Changed, step.changed);
  }
}

// A duplicate primary key and a duplicate code are both kSqlConflict, with text "sql: unique
// constraint violated: " and then the engine name.
TEST_P(SqlTest, UniqueViolationIsConflict) {
  ASSERT_TRUE(exec(*db_, "INSERT INTO item (id, code) VALUES ($1, $2)", {int64_t{1}, "A"}));
  const std::string engine = GetParam() + ": ";
  for (const Params& params : {Params{int64_t{1}, "B"}, Params{int64_t{2}, "A"}}) {
    auto result = exec(*db_, "INSERT INTO item (id, code) VALUES ($1, $2)", params);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(kSqlConflict)) << result.error();
    EXPECT_TRUE(result.error().text().starts_with("sql: unique constraint violated: " + engine))
        << result.error();
  }
  // A NOT NULL violation and a missing table fail with engine-prefixed text but none of the three
  // classified kinds.
  for (const char* sql :
       {"INSERT INTO counter (id) VALUES (1)", "INSERT INTO missing VALUES (1)"}) {
    auto result = exec(*db_, sql);
    ASSERT_FALSE(result) << sql;
    EXPECT_FALSE(result.error().Is(kSqlConflict) || result.error().Is(kSqlBusy) ||
                 result.error().Is(kSqlUnavailable))
        << result.error();
    EXPECT_TRUE(result.error().text().starts_with(engine)) << result.error();
  }
  // Neither failed insert left a row.
  EXPECT_EQ(query(*db_, "SELECT id, code FROM item"), (Rows{{"1", "A"}}));
}

TEST_P(SqlTest, FailedTransactionRollsBack) {
  const char* insert = "INSERT INTO item (id) VALUES ($1)";
  const base::Error refused = base::Error::Text("handler refused");
  // The callback's own error comes back unchanged and its insert of id 1 is rolled back.
  base::Error err = db_->Transaction([&](SqlConnection& conn) {
    EXPECT_TRUE(conn.Exec(insert, Params{int64_t{1}}));
    return refused;
  });
  EXPECT_EQ(err.text(), "handler refused");

  // A failed statement fails the transaction even when the function carries on.
  err = db_->Transaction([&](SqlConnection& conn) {
    // The test expects the insert of 3 after the failed duplicate to fail as well, and the
    // transaction to end in kSqlConflict though the callback returns success.
    EXPECT_TRUE(conn.Exec(insert, Params{int64_t{2}}));
    EXPECT_FALSE(conn.Exec(insert, Params{int64_t{2}}));
    EXPECT_FALSE(conn.Exec(insert, Params{int64_t{3}}));
    return base::Error();
  });
  EXPECT_TRUE(err.Is(kSqlConflict)) << err;

  // A script inside a transaction is all or nothing.
  err = db_->Transaction([](SqlConnection& conn) {
    // The second CREATE TABLE a fails, taking the first one and the insert of id 4 with it.
    return conn.ExecScript(
        "CREATE TABLE a (x BIGINT); INSERT INTO item (id) VALUES (4); CREATE TABLE a (x BIGINT);");
  });
  EXPECT_TRUE(err);
  EXPECT_FALSE(exec(*db_, "SELECT x FROM a"));

  // Busy: retried from the start, and only the last attempt's writes stay.
  int calls = 0;
  // The first run's kSqlBusy rolls it back and runs it again, so id 10 vanishes and only 20
  // remains, which also shows ids 1 to 4 were never kept.
  err = db_->Transaction([&](SqlConnection& conn) {
    ++calls;
    EXPECT_TRUE(conn.Exec(insert, Params{int64_t{10 * calls}}));
    return calls == 1 ? base::Error(kSqlBusy) : base::Error();
  });
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(query(*db_, "SELECT id FROM item"), (Rows{{"20"}}));

  calls = 0;
  // A callback that is always busy is tried more than once before its kSqlBusy is returned.
  err = db_->Transaction([&](SqlConnection&) {
    ++calls;
    return base::Error(kSqlBusy);
  });
  EXPECT_TRUE(err.Is(kSqlBusy)) << err;
  EXPECT_GT(calls, 1);
}

TEST_P(SqlTest, ConcurrentWritersLoseNoUpdates) {
  ASSERT_TRUE(exec(*db_, "INSERT INTO counter (id, n) VALUES (1, 0)"));
  // A second pool on the same database, as a second hub process would have.
  auto other = OpenDatabase(location_, kPoolSize);
  ASSERT_TRUE(other) << other.error();
  constexpr int kThreadsPerPool = 3;
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreadsPerPool; ++t) {
    SqlDatabase& db = t < kThreadsPerPool ? *db_ : **other;
    // db refers to *db_ or **other, both alive until the joins below.
    threads.emplace_back([&db, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Ids t * kRounds + round run from 0 to 239 without repeats, so no item insert collides.
        const int64_t id = t * kRounds + round;
        base::Error err;
        // Even rounds bump the counter and note an item in one transaction; odd rounds bump it
        // with a lone statement.
        if (round % 2 == 0) {
          err = db.Transaction([&](SqlConnection& conn) -> base::Error {
            auto bumped = conn.Exec("UPDATE counter SET n = n + 1 WHERE id = 1");
            if (!bumped) return bumped.error();
            auto noted = conn.Exec("INSERT INTO item (id, n) VALUES ($1, $1)", Params{id});
            return noted ? base::Error() : noted.error();
          });
        } else {
          err = db.With([](SqlConnection& conn) {
            auto bumped = conn.Exec("UPDATE counter SET n = n + 1 WHERE id = 1");
            return bumped ? base::Error() : bumped.error();
          });
        }
        EXPECT_FALSE(err) << err;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 6 threads × 40 rounds = 240 bumps, and the 120 even rounds each add one item.
  const int total = 2 * kThreadsPerPool * kRounds;
  EXPECT_EQ(query(*db_, "SELECT n FROM counter"), (Rows{{std::to_string(total)}}));
  EXPECT_EQ(query(*db_, "SELECT count(*) FROM item"), (Rows{{std::to_string(total / 2)}}));
}

TEST_P(SqlTest, StatementCacheOutlivesManyStatements) {
  // One connection, so that every statement goes through one cache, well past
  // what it keeps; then the first statements again.
  auto db = OpenDatabase(location_, 1);
  ASSERT_TRUE(db) << db.error();
  // Three times the capacity of distinct texts, differing only in their literal; the second round
  // reruns the first ten after all the others.
  const int distinct = 3 * kStatementCacheCapacity;
  base::Error err = (*db)->With([&](SqlConnection& conn) -> base::Error {
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < (round == 0 ? distinct : 10); ++i) {
        auto result = conn.Exec("SELECT $1 + " + std::to_string(i), Params{int64_t{1}});
        if (!result) return result.error();
        // With $1 = 1 each statement gives i + 1, e.g. 4 for i = 3.
        EXPECT_EQ(result->Rows, (Rows{{std::to_string(i + 1)}}));
      }
    }
    if (GetParam() != "postgresql") return {};
    // The statements dropped from the cache are dropped on the server too.
    auto kept = conn.Exec("SELECT count(*) FROM pg_prepared_statements");
    if (!kept) return kept.error();
    // pg_prepared_statements lists this session's prepared statements; at most one beyond the
    // capacity may remain.
    EXPECT_LE(std::stoi(kept->Rows.at(0).at(0).value()), kStatementCacheCapacity + 1);
    return {};
  });
  EXPECT_FALSE(err) << err;
}

TEST(SqliteDatabaseTest, PrivateFileKeepsCommitsOfAKilledProcess) {
  TempDir dir;
  const std::string path = dir / "hub.db";
  // The child writes and then dies abruptly, so nothing gets to close the database.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child commits twice and is killed without closing anything.
    auto db = OpenDatabase(path, 2);
    // Exit codes 2 and 3 tell the parent which step failed, in place of the expected death by
    // SIGKILL.
    if (!db) ::_exit(2);
    base::Error err = (*db)->With([](SqlConnection& conn) -> base::Error {
      // One commit outside a transaction and one inside it; both must survive.
      if (base::Error e = conn.ExecScript("CREATE TABLE t (x BIGINT)")) return e;
      auto inserted = conn.Exec("INSERT INTO t (x) VALUES (1)");
      return inserted ? base::Error() : inserted.error();
    });
    if (!err) {
      err = (*db)->Transaction([](SqlConnection& conn) {
        auto inserted = conn.Exec("INSERT INTO t (x) VALUES (2)");
        return inserted ? base::Error() : inserted.error();
      });
    }
    if (err) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Any other status means the child exited on its own, 2 for open and 3 for a write.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  // The commits are still in the journal, which nobody checkpointed.
  for (const std::string& file : {path, path + "-wal"}) {
    // The database file and its -wal journal must both be readable and writable by the owner only.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  auto db = OpenDatabase(path, 1);
  ASSERT_TRUE(db) << db.error();
  // A new open must still see both committed rows.
  EXPECT_EQ(query(**db, "SELECT x FROM t ORDER BY x"), (Rows{{"1"}, {"2"}}));
}

TEST(SqliteDatabaseTest, OpenErrorsNameThePath) {
  TempDir dir;
  const std::string missing = dir / "missing/hub.db";
  const std::string junk = dir / "junk.db";
  std::ofstream(junk) << "not a database, but long enough to have a header of one";
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {missing, "open sqlite " + missing + ": open " + missing + ": no such file or directory"},
      {":memory:", "open sqlite :memory:: a file path is needed"},
      {junk, "open sqlite " + junk + ": sqlite: file is not a database"},
  };
  // Each error reads "open sqlite <path>: " and a cause: a missing directory, a name with no file,
  // and a file whose content is not a database.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto db = OpenDatabase(c.path, 1);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().text(), c.text);
  }
}

TEST(PostgresDatabaseTest, ConnectErrorsHideThePassword) {
  TempDir dir;
  // A host directory that does not exist makes every connection attempt fail.
  const std::string nowhere = dir / "nowhere";
  for (const std::string& url : {
           "postgresql://postgres:Pa55-w0rd@/postgres?host=" + nowhere,
           "postgres:///postgres?user=postgres&password=Pa55-w0rd&host=" + nowhere,
           "postgresql://postgres:Pa55-w0rd@/postgres?host=" + nowhere + "&unknown=1",
           "postgresql://postgres:Pa55-w0rd%zz@/postgres?host=" + nowhere,
       }) {
    // The password sits in the authority, in a query parameter, beside an unknown parameter, or by
    // a bad percent escape; each error must start "connect postgresql: " and never contain it.
    SCOPED_TRACE(url);
    auto db = OpenDatabase(url, 1);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().text().starts_with("connect postgresql: ")) << db.error();
    EXPECT_EQ(db.error().text().find("Pa55"), std::string::npos) << db.error();
  }
}

TEST(PostgresDatabaseTest, LostConnectionFailsOnceThenReconnects) {
  auto pg = postgres();
  ASSERT_TRUE(pg) << pg.error();
  auto url = (*pg)->NewDatabase();
  ASSERT_TRUE(url) << url.error();
  auto db = OpenDatabase(*url, 1);
  ASSERT_TRUE(db) << db.error();
  // admin connects to the server's own URL to kill the tested session's backend from outside.
  auto admin = OpenDatabase((*pg)->URL(), 1);
  ASSERT_TRUE(admin) << admin.error();

  const char* whoAmI = "SELECT pg_backend_pid() + $1";
  // pg_backend_pid() + 0 yields the session's backend pid through a parameterized statement.
  const Rows before = query(**db, whoAmI, {int64_t{0}});
  ASSERT_EQ(before.size(), 1u);
  const int64_t pid = std::stoll(before[0][0].value());
  // The CAST turns the 64-bit parameter into the integer pg_terminate_backend takes; "t" is
  // PostgreSQL's text for true.
  EXPECT_EQ(query(**admin, "SELECT pg_terminate_backend(CAST($1 AS integer))", {pid}),
            (Rows{{"t"}}));
  // Waits up to 1000 × 10 ms, 10 s, until the backend no longer shows in pg_stat_activity.
  for (int i = 0; i < 1000 && query(**admin, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                                    {pid}) != Rows{{"0"}};
       ++i) {
    std::this_thread::sleep_for(10ms);
  }

  // The first statement after the loss fails with kSqlUnavailable and the text "sql: database
  // unavailable: postgresql: ".
  auto lost = exec(**db, whoAmI, {int64_t{0}});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(kSqlUnavailable)) << lost.error();
  EXPECT_TRUE(lost.error().text().starts_with("sql: database unavailable: postgresql: "))
      << lost.error();
  // The same statement again, prepared anew on the new session.
  const Rows after = query(**db, whoAmI, {int64_t{0}});
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after, before);
}

}  // namespace
}  // namespace inkrelay::hub
