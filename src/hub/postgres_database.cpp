#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>

#include "hub/sql_engine.h"

namespace inkrelay::hub {

namespace {

// Type identifiers fixed in PostgreSQL's catalogue since its beginning.
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
// Unless the URL says otherwise: a server that does not answer fails the
// connection instead of hanging the hub's start.
constexpr char kConnectTimeoutSeconds[] = "10";

struct ResultDeleter {
  void operator()(PGresult* res) const { PQclear(res); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;
struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

// libpq's messages run over several lines; the first says what happened.
std::string firstLine(std::string_view text) {
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// Removes the URL's password from texts that libpq built from the URL, in
// every form it may take there: as written in the user information or the
// query, and decoded.
class Redactor {
 public:
  explicit Redactor(const std::string& url) {
    add(userInfoPassword(url));
    add(queryPassword(url));
    char* parseError = nullptr;
    if (PQconninfoOption* options = PQconninfoParse(url.c_str(), &parseError)) {
      for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == "password" && o->val != nullptr) add(o->val);
      }
      PQconninfoFree(options);
    }
    PQfreemem(parseError);
    // Longest first, so that no shorter secret splits a longer one.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }

  std::string operator()(std::string text) const {
    for (const std::string& secret : secrets_) {
      for (size_t at = text.find(secret); at != std::string::npos;
           at = text.find(secret, at + kMask.size())) {
        text.replace(at, secret.size(), kMask);
      }
    }
    return text;
  }

 private:
  static constexpr std::string_view kMask = "xxxxx";

  // "scheme://user:password@host...", read the way libpq reads it.
  static std::string userInfoPassword(std::string_view url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return "";
    const std::string_view rest = url.substr(scheme + 3);
    const std::string_view userInfo = rest.substr(0, rest.find_first_of("@/"));
    if (userInfo.size() == rest.size() || rest[userInfo.size()] != '@') return "";
    const size_t colon = userInfo.find(':');
    return colon == std::string_view::npos ? "" : std::string(userInfo.substr(colon + 1));
  }

  static std::string queryPassword(std::string_view url) {
    const size_t at = url.find("password=");
    if (at == std::string_view::npos) return "";
    const std::string_view value = url.substr(at + 9);
    return std::string(value.substr(0, value.find('&')));
  }

  void add(std::string secret) {
    if (!secret.empty()) secrets_.push_back(std::move(secret));
  }

  std::vector<std::string> secrets_;
};

class PostgresConnection final : public EngineConnection {
 public:
  PostgresConnection(ConnPtr conn, std::shared_ptr<const Redactor> redact)
      : conn_(std::move(conn)), redact_(std::move(redact)) {}

  base::Result<SqlResult> Exec(std::string_view sql, std::span<const SqlParam> params) override {
    if (base::Error err = connected()) return base::Fail(err);
    deallocateDropped();
    // A statement is prepared with the types of its parameters, so the key
    // names them before the text.
    std::vector<Oid> types;
    types.reserve(params.size());
    key_.clear();
    for (const SqlParam& param : params) {
      if (std::holds_alternative<int64_t>(param)) {
        key_ += 'i';
        types.push_back(kInt8Oid);
      } else if (std::holds_alternative<std::string>(param)) {
        key_ += 't';
        types.push_back(kTextOid);
      } else {
        key_ += 'n';
        types.push_back(0);  // NULL: the server infers the type from the statement
      }
    }
    key_ += '|';
    key_ += sql;
    auto name = prepared(sql, types);
    if (!name) return base::Fail(name.error());

    std::vector<std::string> numbers;
    numbers.reserve(params.size());  // no reallocation: values point into it
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const SqlParam& param : params) {
      if (const auto* n = std::get_if<int64_t>(&param)) {
        values.push_back(numbers.emplace_back(std::to_string(*n)).c_str());
      } else if (const auto* s = std::get_if<std::string>(&param)) {
        values.push_back(s->c_str());
      } else {
        values.push_back(nullptr);
      }
    }
    ResultPtr res(PQexecPrepared(conn_.get(), (*name)->c_str(), static_cast<int>(values.size()),
                                 values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(res.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      return base::Fail(failure(res.get()));
    }
    return collect(res.get());
  }

  base::Error ExecScript(std::string_view sql) override {
    if (base::Error err = connected()) return err;
    deallocateDropped();
    ResultPtr res(PQexec(conn_.get(), std::string(sql).c_str()));
    const ExecStatusType status = PQresultStatus(res.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
      return {};
    }
    return failure(res.get());
  }

  base::Error Begin() override {
    if (base::Error err = connected()) return err;
    deallocateDropped();
    return command("BEGIN");
  }

  base::Error Commit() override {
    ResultPtr res(PQexec(conn_.get(), "COMMIT"));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return failure(res.get());
    // The server answers COMMIT of a failed transaction with a rollback.
    if (std::string_view(PQcmdStatus(res.get())) != "COMMIT") {
      return base::Error::Text("postgresql: the transaction was rolled back");
    }
    return {};
  }

  void Rollback() override {
    const PGTransactionStatusType status = PQtransactionStatus(conn_.get());
    if (status != PQTRANS_INTRANS && status != PQTRANS_INERROR) return;
    // Ignored: a ROLLBACK that fails has lost the connection, and the
    // transaction ends with the session.
    (void)command("ROLLBACK");
  }

 private:
  // Reconnects a connection that was lost; the statement that found it lost
  // has already failed with kSqlUnavailable.
  base::Error connected() {
    if (PQstatus(conn_.get()) == CONNECTION_OK) return {};
    // The session's prepared statements are gone with it.
    statements_.Clear();
    dropped_.clear();
    PQreset(conn_.get());
    if (PQstatus(conn_.get()) == CONNECTION_OK) return {};
    return base::Error::Detail(kSqlUnavailable,
                               "postgresql: " + (*redact_)(firstLine(PQerrorMessage(conn_.get()))));
  }

  base::Result<const std::string*> prepared(std::string_view sql, const std::vector<Oid>& types) {
    if (const std::string* name = statements_.Find(key_)) return name;
    // Names are never reused, so one whose DEALLOCATE failed cannot clash.
    std::string name = "s" + std::to_string(++nextName_);
    ResultPtr res(PQprepare(conn_.get(), name.c_str(), std::string(sql).c_str(),
                            static_cast<int>(types.size()), types.data()));
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK) return base::Fail(failure(res.get()));
    if (auto dropped = statements_.Insert(key_, std::move(name))) {
      dropped_.push_back(std::move(*dropped));
    }
    return statements_.Find(key_);
  }

  // A failed DEALLOCATE would abort an open transaction, so the statements the
  // cache dropped are deallocated only outside one.
  void deallocateDropped() {
    if (dropped_.empty() || PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) return;
    std::string sql;
    for (const std::string& name : dropped_) sql += "DEALLOCATE " + name + ";";
    dropped_.clear();
    // Ignored: a statement left behind only takes server memory until the
    // session ends.
    PQclear(PQexec(conn_.get(), sql.c_str()));
  }

  base::Error command(const char* sql) {
    ResultPtr res(PQexec(conn_.get(), sql));
    return PQresultStatus(res.get()) == PGRES_COMMAND_OK ? base::Error() : failure(res.get());
  }

  // The error of a failed statement. Only the server's primary message goes
  // into the text: its detail lines can quote the rows' values.
  base::Error failure(const PGresult* res) {
    const char* primary =
        res != nullptr ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string text =
        "postgresql: " + (*redact_)(primary != nullptr ? std::string(primary)
                                                       : firstLine(PQerrorMessage(conn_.get())));
    if (PQstatus(conn_.get()) != CONNECTION_OK) return base::Error::Detail(kSqlUnavailable, text);
    const char* code = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    const std::string_view state = code != nullptr ? code : "";
    if (state == "23505") return base::Error::Detail(kSqlConflict, text);
    // Serialization failure, deadlock, lock not available.
    if (state == "40001" || state == "40P01" || state == "55P03") {
      return base::Error::Detail(kSqlBusy, text);
    }
    // Connection exceptions and the server shutting down or starting.
    if (state.starts_with("08") || state.starts_with("57P")) {
      return base::Error::Detail(kSqlUnavailable, text);
    }
    return base::Error::Text(std::move(text));
  }

  static SqlResult collect(PGresult* res) {
    SqlResult out;
    const int rows = PQntuples(res);
    const int columns = PQnfields(res);
    out.Rows.reserve(rows);
    for (int r = 0; r < rows; ++r) {
      SqlRow& row = out.Rows.emplace_back();
      row.reserve(columns);
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(res, r, c)) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
        }
      }
    }
    // The tag counts rows for SELECT too; only writes count as changed.
    const std::string_view tag = PQcmdStatus(res);
    if (tag.starts_with("INSERT ") || tag.starts_with("UPDATE ") || tag.starts_with("DELETE ") ||
        tag.starts_with("MERGE ")) {
      out.Changed = std::strtoll(PQcmdTuples(res), nullptr, 10);
    }
    return out;
  }

  ConnPtr conn_;
  const std::shared_ptr<const Redactor> redact_;
  StatementCache<std::string> statements_{kStatementCacheCapacity};  // key_ -> statement name
  std::vector<std::string> dropped_;  // statements the cache dropped, still on the server
  uint64_t nextName_ = 0;
  std::string key_;  // the current statement's cache key, kept to reuse its buffer
};

void ignoreNotice(void*, const char*) {
  // Notices ("relation already exists, skipping", "no transaction in progress")
  // say nothing a caller acts on; libpq would print them to standard error.
}

}  // namespace

base::Result<std::unique_ptr<SqlDatabase>> OpenPostgresDatabase(const std::string& url,
                                                                size_t poolSize) {
  auto redact = std::make_shared<const Redactor>(url);
  auto fail = [](const std::string& cause) {
    return base::Fail(base::Error::Text("connect postgresql: " + cause));
  };
  std::vector<std::unique_ptr<EngineConnection>> connections;
  for (size_t i = 0; i < poolSize; ++i) {
    // The URL comes last: what it says overrides these defaults.
    const char* keys[] = {"connect_timeout", "client_encoding", "dbname", nullptr};
    const char* values[] = {kConnectTimeoutSeconds, "UTF8", url.c_str(), nullptr};
    ConnPtr conn(PQconnectdbParams(keys, values, /*expand_dbname=*/1));
    if (!conn) return fail("out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      return fail((*redact)(firstLine(PQerrorMessage(conn.get()))));
    }
    PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
    connections.push_back(std::make_unique<PostgresConnection>(std::move(conn), redact));
  }
  return std::make_unique<PooledDatabase>("postgresql", std::move(connections));
}

}  // namespace inkrelay::hub
