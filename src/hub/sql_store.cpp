/*
 * Keeps the hub's devices, invitations, browser keys and guess limits in SQL tables, the same on
 * SQLite and PostgreSQL. A device enrols with a secret hash, then reports heartbeats, invitation
 * requests and stops; each report counts only with the right secret and a sequence above the last
 * one stored. Invitations hold a code and a token hash, and redeeming either turns into a browser
 * key used by Locate. Wrong codes are counted per client and in total per minute, and in one
 * global counter that retires codes after enough wrong guesses. The statements need the tables
 * that MigrateSchema creates.
 */
#include "hub/sql_store.h"

#include <fmt/format.h>

#include <charconv>
#include <initializer_list>
#include <span>

#include "base/text.h"

namespace inkrelay::hub {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// The single row of hub_schema holds this; MigrateSchema refuses a database with a higher one.
constexpr int64_t kSchemaVersion = 1;

// Tables of schema version 1. Texts for hashes (hexadecimal) and BIGINT for
// instants in milliseconds read the same on both engines.
constexpr std::string_view kSchemaV1[] = {
    // Enrolled devices and, while they report, their presence. A heartbeat is
    // one UPDATE of one row here.
    "CREATE TABLE devices ("
    " id TEXT PRIMARY KEY,"
    " secret_hash TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " created_ms BIGINT NOT NULL,"
    " last_sequence BIGINT NOT NULL DEFAULT 0,"
    " last_seen_ms BIGINT NOT NULL DEFAULT 0,"
    " session_id TEXT,"
    " local_url TEXT,"
    " ticket TEXT,"
    " presence_expires_ms BIGINT NOT NULL DEFAULT 0,"
    " invite_pending INTEGER NOT NULL DEFAULT 0)",
    // The code is the key: two live invitations never share one.
    "CREATE TABLE invitations ("
    " code TEXT PRIMARY KEY,"
    " token_hash TEXT NOT NULL UNIQUE,"
    " device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,"
    " expires_ms BIGINT NOT NULL,"
    " guesses_at_mint BIGINT NOT NULL)",
    "CREATE INDEX invitations_device ON invitations(device_id)",
    "CREATE INDEX invitations_expiry ON invitations(expires_ms)",
    "CREATE TABLE device_keys ("
    " key_hash TEXT PRIMARY KEY,"
    " device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,"
    " created_ms BIGINT NOT NULL,"
    " last_used_ms BIGINT NOT NULL)",
    "CREATE INDEX device_keys_device ON device_keys(device_id)",
    // Wrong adding codes per client (and "*" for everyone) per minute.
    "CREATE TABLE attempts ("
    " scope TEXT NOT NULL,"
    " window_start BIGINT NOT NULL,"
    " tries BIGINT NOT NULL,"
    " PRIMARY KEY (scope, window_start))",
    "CREATE TABLE counters (name TEXT PRIMARY KEY, value BIGINT NOT NULL)",
};

// Attempt windows are whole minutes of this many milliseconds, counted from the epoch.
constexpr int64_t kMinute = 60'000;
constexpr int64_t kDay = 24 * 60 * kMinute;
// A browser key nobody used for this long is dropped; the browser then asks
// for a new code, as after "forget".
constexpr int64_t kKeyUnusedLimit = 400 * kDay;
// How many fresh codes to try before giving up on a crowded code space.
constexpr int kMintAttempts = 8;
// The shared scope for all clients' wrong guesses; client scopes start with "c:", so no client
// name can collide with it.
constexpr std::string_view kTotalScope = "*";
// The row in counters that keeps the running total of wrong codes across all clients and all time.
constexpr std::string_view kWrongGuessCounter = "wrong_guesses";

// Lets callers write parameters as a braced list; the list lives until the full expression ends,
// so the span stays valid for the whole Exec call.
Result<SqlResult> exec(SqlConnection& c, std::string_view sql,
                       std::initializer_list<SqlParam> params = {}) {
  return c.Exec(sql, std::span<const SqlParam>(params.begin(), params.size()));
}

// NULL and unparsable text read as 0, because from_chars leaves n untouched on failure; "12abc"
// reads as 12.
int64_t asInt(const SqlValue& v) {
  int64_t n = 0;
  if (v) std::from_chars(v->data(), v->data() + v->size(), n);
  return n;
}

std::string asText(const SqlValue& v) { return v.value_or(std::string()); }

// The row of selectDevice as a Located.
Located located(const SqlRow& row, int64_t nowMs) {
  // Column indexes follow kSelectDevice; Locate's query starts with the same eight columns, so it
  // can use this too.
  Located l;
  l.Device = {asText(row[0]), asText(row[1]), asText(row[2])};
  l.LastSeenMs = asInt(row[7]);
  int64_t expires = asInt(row[6]);
  // A device is live only while it has a session and its presence has not yet expired; otherwise
  // only LastSeenMs tells when it last reported.
  if (row[3] && expires > nowMs) {
    l.Live = Presence{asText(row[3]), asText(row[4]), asText(row[5]), expires};
  }
  return l;
}

constexpr std::string_view kSelectDevice =
    "SELECT id, name, model, session_id, local_url, ticket, presence_expires_ms, last_seen_ms "
    "FROM devices WHERE id = $1";

class SqlStore final : public Store {
 public:
  // Keeps a reference to db, so the database must outlive the store.
  SqlStore(SqlDatabase& db, GuessLimits limits) : db_(db), limits_(limits) {}

  Result<EnrollOutcome> Enroll(const DeviceCredential& device, const std::string& name,
                               const std::string& model, int64_t nowMs) override {
    EnrollOutcome outcome = EnrollOutcome::kSecretMismatch;
    Error err = db_.With([&](SqlConnection& c) -> Error {
      // One statement: a new id is bound to this secret; a known one is
      // refreshed only when the secret matches.
      auto r = exec(c,
                    "INSERT INTO devices (id, secret_hash, name, model, created_ms) "
                    "VALUES ($1, $2, $3, $4, $5) "
                    "ON CONFLICT (id) DO UPDATE SET name = excluded.name, model = excluded.model "
                    "WHERE devices.secret_hash = excluded.secret_hash RETURNING id",
                    {device.DeviceID, device.SecretHash, name, model, nowMs});
      if (!r) return r.error();
      // RETURNING yields a row for a new id or a matching secret; a known id with another secret
      // updates nothing and returns no row, leaving kSecretMismatch. created_ms keeps its first
      // value on re-enrolment.
      if (!r->Rows.empty()) outcome = EnrollOutcome::kEnrolled;
      return {};
    });
    if (err) return Fail(Error::Wrap("enroll device", err));
    return outcome;
  }

  Result<ReportResult> Heartbeat(const DeviceCredential& device, uint64_t sequence,
                                 const Presence& p, int64_t nowMs,
                                 const InvitationMinter& mint) override {
    ReportResult result;
    bool pending = false;
    Error err = db_.With([&](SqlConnection& c) -> Error {
      // The sequence test makes a replayed or out-of-order report change nothing; RETURNING tells
      // in the same statement whether an invitation waits for this heartbeat.
      auto r = exec(c,
                    "UPDATE devices SET last_sequence = $3, last_seen_ms = $4, session_id = $5, "
                    "local_url = $6, ticket = $7, presence_expires_ms = $8 "
                    "WHERE id = $1 AND secret_hash = $2 AND last_sequence < $3 "
                    "RETURNING invite_pending",
                    {device.DeviceID, device.SecretHash, int64_t(sequence), nowMs, p.SessionID,
                     p.LocalURL, p.Ticket, p.ExpiresAtMs});
      if (!r) return r.error();
      // refusal decides between replay and a bad credential, since an update that matched no row
      // cannot tell which.
      if (r->Rows.empty()) return refusal(c, device, result.Outcome);
      pending = asInt(r->Rows[0][0]) != 0;
      return {};
    });
    // The heartbeat has already committed under With; minting runs in its own transaction, so a
    // failed mint still leaves the presence recorded.
    if (!err && pending) {
      err = db_.Transaction([&](SqlConnection& c) -> Error {
        auto inv = mintInvitation(c, device.DeviceID, nowMs, mint);
        if (!inv) return inv.error();
        result.Invitation = std::move(*inv);
        return {};
      });
    }
    if (err) return Fail(Error::Wrap("record heartbeat", err));
    return result;
  }

  Result<ReportResult> Invite(const DeviceCredential& device, uint64_t sequence,
                              const std::string& sessionID, int64_t nowMs,
                              const InvitationMinter& mint) override {
    ReportResult result;
    Error err = db_.Transaction([&](SqlConnection& c) -> Error {
      // Transaction may run fn again after kSqlBusy, so each run starts from an empty result.
      result = {};
      auto r = exec(c,
                    "UPDATE devices SET last_sequence = $3, last_seen_ms = $4 "
                    "WHERE id = $1 AND secret_hash = $2 AND last_sequence < $3 "
                    "RETURNING session_id, presence_expires_ms",
                    {device.DeviceID, device.SecretHash, int64_t(sequence), nowMs});
      if (!r) return r.error();
      if (r->Rows.empty()) return refusal(c, device, result.Outcome);
      const SqlRow& row = r->Rows[0];
      // An invitation is minted only for the session stored as live right now; a request for
      // another or expired session waits in invite_pending until a heartbeat makes it live.
      if (asText(row[0]) != sessionID || asInt(row[1]) <= nowMs) {
        // The heartbeat that makes this session live will carry it.
        auto u = exec(c, "UPDATE devices SET invite_pending = 1 WHERE id = $1", {device.DeviceID});
        return u ? Error() : u.error();
      }
      auto inv = mintInvitation(c, device.DeviceID, nowMs, mint);
      if (!inv) return inv.error();
      result.Invitation = std::move(*inv);
      return {};
    });
    if (err) return Fail(Error::Wrap("record invitation", err));
    return result;
  }

  Result<ReportOutcome> Stop(const DeviceCredential& device, uint64_t sequence,
                             int64_t nowMs) override {
    ReportOutcome outcome = ReportOutcome::kAccepted;
    Error err = db_.Transaction([&](SqlConnection& c) -> Error {
      auto r = exec(c,
                    "UPDATE devices SET last_sequence = $3, last_seen_ms = $4, session_id = NULL, "
                    "local_url = NULL, ticket = NULL, presence_expires_ms = 0, invite_pending = 0 "
                    "WHERE id = $1 AND secret_hash = $2 AND last_sequence < $3",
                    {device.DeviceID, device.SecretHash, int64_t(sequence), nowMs});
      if (!r) return r.error();
      // Changed is 0 both for a wrong secret and for a stale sequence; refusal tells them apart.
      if (r->Changed == 0) return refusal(c, device, outcome);
      // The codes on its screen go with the session that showed them.
      auto d = exec(c, "DELETE FROM invitations WHERE device_id = $1", {device.DeviceID});
      // Set again because a run of fn that later failed at commit may have left refusal's
      // kReplayed or kUnauthorized here before the retry.
      outcome = ReportOutcome::kAccepted;
      return d ? Error() : d.error();
    });
    if (err) return Fail(Error::Wrap("record stop", err));
    return outcome;
  }

  Result<RedeemResult> RedeemCode(const std::string& code, const std::string& client,
                                  const std::string& keyHash, int64_t nowMs) override {
    RedeemResult result;
    // The start of the current minute: nowMs 125,000 gives window 120,000, and a limited caller
    // may retry at 180,000.
    const int64_t window = nowMs - nowMs % kMinute;
    const std::string clientScope = "c:" + client;
    Error err = db_.Transaction([&](SqlConnection& c) -> Error {
      result = {};
      auto tries = exec(c,
                        "SELECT scope, tries FROM attempts "
                        "WHERE window_start = $1 AND (scope = $2 OR scope = $3)",
                        {window, clientScope, std::string(kTotalScope)});
      if (!tries) return tries.error();
      for (const SqlRow& row : tries->Rows) {
        bool total = asText(row[0]) == kTotalScope;
        // The total limit is noted and the loop goes on; the client's limit returns at once and
        // wins, whatever order the rows come in.
        if (asInt(row[1]) >= (total ? limits_.Total : limits_.PerClient)) {
          result.Outcome =
              total ? RedeemResult::Kind::kTotalLimited : RedeemResult::Kind::kClientLimited;
          result.RetryAtMs = window + kMinute;
          if (!total) return {};  // the client's own limit says more
        }
      }
      // A limited attempt ends here, before the code is read, so it neither consumes an invitation
      // nor counts as a wrong guess.
      if (result.Outcome != RedeemResult::Kind::kInvalid) return {};
      auto guesses = wrongGuesses(c);
      if (!guesses) return guesses.error();
      // Deleting with RETURNING consumes the invitation in one statement, so at most one redeemer
      // gets it. The last test keeps a code only while fewer than PerCode wrong guesses were
      // counted since its mint: minted at 100 with PerCode 10, it works until the counter reaches
      // 110.
      auto r = exec(c,
                    "DELETE FROM invitations WHERE code = $1 AND expires_ms > $2 "
                    "AND guesses_at_mint > $3 RETURNING device_id",
                    {code, nowMs, *guesses - limits_.PerCode});
      if (!r) return r.error();
      // A missing, expired or retired code all count as wrong guesses.
      if (r->Rows.empty()) return countWrongGuess(c, clientScope, window);
      return addKey(c, asText(r->Rows[0][0]), keyHash, nowMs, result);
    });
    if (err) return Fail(Error::Wrap("redeem code", err));
    return result;
  }

  Result<RedeemResult> RedeemToken(const std::string& tokenHash, const std::string& keyHash,
                                   int64_t nowMs) override {
    RedeemResult result;
    Error err = db_.Transaction([&](SqlConnection& c) -> Error {
      result = {};
      // Token redemption has no attempt limits and counts no wrong guesses; an unknown or expired
      // token leaves the reset result.
      auto r = exec(c,
                    "DELETE FROM invitations WHERE token_hash = $1 AND expires_ms > $2 "
                    "RETURNING device_id",
                    {tokenHash, nowMs});
      if (!r) return r.error();
      if (r->Rows.empty()) return {};
      return addKey(c, asText(r->Rows[0][0]), keyHash, nowMs, result);
    });
    if (err) return Fail(Error::Wrap("redeem token", err));
    return result;
  }

  Result<std::optional<Located>> Locate(const std::string& keyHash, int64_t nowMs) override {
    std::optional<Located> found;
    Error err = db_.With([&](SqlConnection& c) -> Error {
      auto r = exec(c,
                    "SELECT d.id, d.name, d.model, d.session_id, d.local_url, d.ticket, "
                    "d.presence_expires_ms, d.last_seen_ms, k.last_used_ms "
                    "FROM device_keys k JOIN devices d ON d.id = k.device_id WHERE k.key_hash = $1",
                    {keyHash});
      if (!r) return r.error();
      if (r->Rows.empty()) return {};
      found = located(r->Rows[0], nowMs);
      // Marked at most once a day: enough for dropping keys after months.
      if (asInt(r->Rows[0][8]) >= nowMs - kDay) return {};
      auto u =
          exec(c, "UPDATE device_keys SET last_used_ms = $2 WHERE key_hash = $1", {keyHash, nowMs});
      return u ? Error() : u.error();
    });
    if (err) return Fail(Error::Wrap("locate device", err));
    return found;
  }

  Result<bool> Forget(const std::string& keyHash) override {
    bool forgotten = false;
    Error err = db_.With([&](SqlConnection& c) -> Error {
      auto r = exec(c, "DELETE FROM device_keys WHERE key_hash = $1", {keyHash});
      if (!r) return r.error();
      // False when no key had that hash, also when it was forgotten before.
      forgotten = r->Changed > 0;
      return {};
    });
    if (err) return Fail(Error::Wrap("forget device", err));
    return forgotten;
  }

  Error Sweep(int64_t nowMs) override {
    Error err = db_.With([&](SqlConnection& c) -> Error {
      auto guesses = wrongGuesses(c);
      if (!guesses) return guesses.error();
      const int64_t retiredBelow = *guesses - limits_.PerCode;
      // The braced list runs all four statements in order before any result is checked. Under With
      // each commits on its own, so a later failure undoes none of the earlier ones.
      for (auto r : {
               exec(c, "DELETE FROM invitations WHERE expires_ms <= $1 OR guesses_at_mint <= $2",
                    {nowMs, retiredBelow}),
               exec(c, "DELETE FROM attempts WHERE window_start < $1", {nowMs - 2 * kMinute}),
               // A ticket is kept no longer than the device said it is valid.
               exec(c,
                    "UPDATE devices SET session_id = NULL, local_url = NULL, ticket = NULL, "
                    "presence_expires_ms = 0 "
                    "WHERE presence_expires_ms > 0 AND presence_expires_ms <= $1",
                    {nowMs}),
               exec(c, "DELETE FROM device_keys WHERE last_used_ms < $1",
                    {nowMs - kKeyUnusedLimit}),
           }) {
        if (!r) return r.error();
      }
      return {};
    });
    return err ? Error::Wrap("sweep", err) : Error();
  }

 private:
  // Why a report that changed nothing was refused, into outcome. The
  // secret's hash is compared here in constant time, though it is only a hash.
  static Error refusal(SqlConnection& c, const DeviceCredential& device, ReportOutcome& outcome) {
    auto r = exec(c, "SELECT secret_hash FROM devices WHERE id = $1", {device.DeviceID});
    if (!r) return r.error();
    const bool known =
        !r->Rows.empty() && base::ConstantTimeEqual(asText(r->Rows[0][0]), device.SecretHash);
    // kReplayed means the credential is right but the sequence is not above the stored one; an
    // unknown id or a wrong secret is kUnauthorized.
    outcome = known ? ReportOutcome::kReplayed : ReportOutcome::kUnauthorized;
    return {};
  }

  static Result<int64_t> wrongGuesses(SqlConnection& c) {
    auto r =
        exec(c, "SELECT value FROM counters WHERE name = $1", {std::string(kWrongGuessCounter)});
    if (!r) return Fail(r.error());
    // With no wrong guess counted yet the counter row is absent and reads as 0.
    return r->Rows.empty() ? 0 : asInt(r->Rows[0][0]);
  }

  static Error countWrongGuess(SqlConnection& c, const std::string& clientScope, int64_t window) {
    for (const std::string& scope : {clientScope, std::string(kTotalScope)}) {
      // Each count rises in one upsert statement rather than a read and a write, so concurrent
      // wrong guesses at READ COMMITTED are not lost.
      auto r = exec(c,
                    "INSERT INTO attempts (scope, window_start, tries) VALUES ($1, $2, 1) "
                    "ON CONFLICT (scope, window_start) DO UPDATE SET tries = attempts.tries + 1",
                    {scope, window});
      if (!r) return r.error();
    }
    auto r = exec(c,
                  "INSERT INTO counters (name, value) VALUES ($1, 1) "
                  "ON CONFLICT (name) DO UPDATE SET value = counters.value + 1",
                  {std::string(kWrongGuessCounter)});
    return r ? Error() : r.error();
  }

  static Error addKey(SqlConnection& c, const std::string& deviceID, const std::string& keyHash,
                      int64_t nowMs, RedeemResult& result) {
    // key_hash is the primary key, so a reused key hash fails with kSqlConflict, and the
    // transaction then rolls back the invitation's deletion.
    auto k = exec(c,
                  "INSERT INTO device_keys (key_hash, device_id, created_ms, last_used_ms) "
                  "VALUES ($1, $2, $3, $3)",
                  {keyHash, deviceID, nowMs});
    if (!k) return k.error();
    auto d = exec(c, kSelectDevice, {deviceID});
    if (!d) return d.error();
    // The device is looked up again to return its current presence with the new key.
    if (d->Rows.empty()) return Error::Text("redeemed invitation names no device");
    result.Outcome = RedeemResult::Kind::kRedeemed;
    result.Device = located(d->Rows[0], nowMs);
    return {};
  }

  // Within a transaction: retires the device's earlier invitations and adds a
  // new one whose code no live invitation holds.
  Result<NewInvitation> mintInvitation(SqlConnection& c, const std::string& deviceID, int64_t nowMs,
                                       const InvitationMinter& mint) {
    // Deleting first leaves each device with at most one invitation, the one minted below.
    auto retired = exec(c, "DELETE FROM invitations WHERE device_id = $1", {deviceID});
    if (!retired) return Fail(retired.error());
    auto guesses = wrongGuesses(c);
    if (!guesses) return Fail(guesses.error());
    for (int i = 0; i < kMintAttempts; ++i) {
      auto inv = mint();
      if (!inv) return Fail(inv.error());
      // A code whose invitation is over may be given out again.
      auto freed = exec(c,
                        "DELETE FROM invitations WHERE code = $1 "
                        "AND (expires_ms <= $2 OR guesses_at_mint <= $3)",
                        {inv->Code, nowMs, *guesses - limits_.PerCode});
      if (!freed) return Fail(freed.error());
      // guesses_at_mint records the global wrong-guess counter now, the base that retires this
      // code after PerCode more wrong guesses. ON CONFLICT DO NOTHING leaves Changed at 0 when the
      // code or token hash is taken, and the loop tries another minted invitation.
      auto r = exec(c,
                    "INSERT INTO invitations (code, token_hash, device_id, expires_ms, "
                    "guesses_at_mint) VALUES ($1, $2, $3, $4, $5) ON CONFLICT DO NOTHING",
                    {inv->Code, inv->TokenHash, deviceID, inv->ExpiresAtMs, *guesses});
      if (!r) return Fail(r.error());
      if (r->Changed == 0) continue;
      // Clears the waiting request that Invite may have set, so later heartbeats do not mint
      // again.
      auto u = exec(c, "UPDATE devices SET invite_pending = 0 WHERE id = $1", {deviceID});
      if (!u) return Fail(u.error());
      return std::move(*inv);
    }
    return Fail(Error::Text("no free adding code"));
  }

  SqlDatabase& db_;
  const GuessLimits limits_;
};

}  // namespace

Error MigrateSchema(SqlDatabase& db) {
  Error err = db.Transaction([&](SqlConnection& c) -> Error {
    // The advisory lock is held until this transaction ends, so a second hub migrating at the same
    // time waits and then finds the version already written.
    if (db.Engine() == "postgresql") {
      // Hubs that start together on one database create the tables once.
      auto lock = exec(c, "SELECT pg_advisory_xact_lock(7130466)");
      if (!lock) return lock.error();
    }
    // ExecScript because the statement takes no parameters; it is a no-op when the table exists.
    if (Error e = c.ExecScript("CREATE TABLE IF NOT EXISTS hub_schema (version BIGINT NOT NULL)")) {
      return e;
    }
    auto v = exec(c, "SELECT version FROM hub_schema");
    if (!v) return v.error();
    int64_t version = v->Rows.empty() ? 0 : asInt(v->Rows[0][0]);
    if (version > kSchemaVersion) {
      return Error::Text(fmt::format("database schema version {} is newer than this hub's {}",
                                     version, kSchemaVersion));
    }
    // A database created by this hub needs nothing; version 0 means no tables yet, and all version
    // 1 tables are created below.
    if (version == kSchemaVersion) return {};
    // Inside Transaction, a failure part way rolls back every table on both engines, so a retry
    // starts from an empty schema.
    for (std::string_view statement : kSchemaV1) {
      if (Error e = c.ExecScript(statement)) return e;
    }
    auto set = exec(c, "INSERT INTO hub_schema (version) VALUES ($1)", {kSchemaVersion});
    return set ? Error() : set.error();
  });
  return err ? Error::Wrap("migrate schema", err) : Error();
}

// The caller's db must outlive the returned store, which holds only a reference to it.
std::unique_ptr<Store> NewSqlStore(SqlDatabase& db, GuessLimits limits) {
  return std::make_unique<SqlStore>(db, limits);
}

}  // namespace inkrelay::hub
