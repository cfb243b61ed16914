// The hub's store against both engines: the same cases for SQLite in a temp
// dir and for a PostgreSQL server of the test's own.
#include "hub/sql_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hub/credentials.h"
#include "hub/sql.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_postgres.h"

namespace inkrelay::hub {
namespace {

namespace ts = testsupport;

// kT0 is a whole number of minutes (1'800'000'000'000 / 60'000 = 30'000'000), so kT0 % kMinute is
// 0 and the rate-limit minute that holds kT0 ends at kT0 + kMinute.
constexpr int64_t kT0 = 1'800'000'000'000;  // an instant, in milliseconds
constexpr int64_t kMinute = 60'000;

// Two identities whose hashes come from different secrets; pairing one device's ID with the
// other's hash gives a credential with a known ID but the wrong secret.
const DeviceCredential kDevice{"device-aaaaaaaaaaaaaaaaaaa",
                               SecretHash("device-aaaaaaaaaaaaaaaaaaa", "s1")};
const DeviceCredential kOther{"device-bbbbbbbbbbbbbbbbbbb",
                              SecretHash("device-bbbbbbbbbbbbbbbbbbb", "s2")};

// The default session is the one invite() asks for, so an invitation requested after such a
// heartbeat can be issued at once.
Presence presence(int64_t expires, std::string session = "session-000000000001") {
  return {std::move(session), "http://192.168.1.20:8181/", "ticket-0123456789", expires};
}

// Invitations with codes from a list, so tests can force a collision.
class Minter {
 public:
  explicit Minter(std::vector<std::string> codes = {}) : codes_(std::move(codes)) {}
  // The closure captures this, so the Minter must outlive every call of it; the expiry is fixed
  // when Fn is called, not when the store mints.
  InvitationMinter Fn(int64_t expires) {
    return [this, expires]() -> base::Result<NewInvitation> {
      ++calls_;
      // Listed codes come first, in order, so a test can repeat one to force a clash; after that
      // the code is 100000 + calls_, e.g. "100003" on the third call, always six digits and never
      // "000000".
      std::string code = next_ < codes_.size() ? codes_[next_++] : std::to_string(100000 + calls_);
      // calls_ keeps every token distinct; the padding only lengthens it.
      std::string token = "token-" + std::to_string(calls_) + std::string(37, 'x');
      return NewInvitation{token, TokenHash(token), code, expires};
    };
  }
  int calls() const { return calls_; }

 private:
  std::vector<std::string> codes_;
  // next_ walks codes_, while calls_ counts every call, including those served from the list.
  size_t next_ = 0;
  int calls_ = 0;
};

// Each test runs once per engine name listed in INSTANTIATE_TEST_SUITE_P at the end.
class SqlStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open({})); }

  // Reopening destroys the store before the database it refers to; SQLite reuses the same file in
  // tmp_ and PostgreSQL the database remembered in url_, so the second MigrateSchema finds the
  // schema already current.
  void open(GuessLimits limits) {
    store_.reset();
    db_.reset();
    std::string target = tmp_.path() + "/hub.db";
    if (GetParam() == "postgresql") {
      if (url_.empty()) {
        auto pg = ts::SharedTestPostgres();
        ASSERT_TRUE(pg) << pg.error().text();
        auto url = (*pg)->NewDatabase();
        ASSERT_TRUE(url) << url.error().text();
        url_ = *url;
      }
      target = url_;
    }
    auto db = OpenDatabase(target, 4);
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
    // A false Error means success; migration runs on every open.
    ASSERT_FALSE(MigrateSchema(*db_));
    store_ = NewSqlStore(*db_, limits);
  }

  // Every enrollment uses the same name and model at kT0, and a first enrollment must come back
  // kEnrolled.
  void enroll(const DeviceCredential& d) {
    auto r = store_->Enroll(d, "Libra 2", "Kobo Libra 2", kT0);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(*r, EnrollOutcome::kEnrolled);
  }

  // The minter's invitations expire ten minutes after now. On a store error the failure is
  // recorded without ending the test, and a default ReportResult lets later checks still run.
  ReportResult heartbeat(const DeviceCredential& d, uint64_t seq, int64_t now, Presence p) {
    auto r = store_->Heartbeat(d, seq, p, now, minter_.Fn(now + 10 * kMinute));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ReportResult{};
  }

  // Returns an empty NewInvitation, after recording a failure, when the store gives none, e.g. for
  // a replayed sequence or a session not yet reported.
  NewInvitation invite(const DeviceCredential& d, uint64_t seq, int64_t now,
                       std::string session = "session-000000000001") {
    auto r = store_->Invite(d, seq, session, now, minter_.Fn(now + 10 * kMinute));
    EXPECT_TRUE(r) << r.error().text();
    if (!r || !r->Invitation) {
      ADD_FAILURE() << "no invitation";
      return {};
    }
    return *r->Invitation;
  }

  // client is the address the guess limits count against; key is hashed with DeviceKeyHash and
  // bound on success, so Locate and Forget with the same key find the device later.
  RedeemResult redeemCode(const std::string& code, const std::string& client, int64_t now,
                          const std::string& key = "key") {
    auto r = store_->RedeemCode(code, client, DeviceKeyHash(key), now);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : RedeemResult{};
  }

  // Reads the first column of the first row as an integer; n stays -1 if the statement fails.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    base::Error err = db_->With([&](SqlConnection& c) -> base::Error {
      auto r = c.Exec(sql);
      if (!r) return r.error();
      n = std::stoll(*r->Rows.at(0).at(0));
      return {};
    });
    EXPECT_FALSE(err) << err.text();
    return n;
  }

  // Members are destroyed in reverse order, store_ before db_ and tmp_ last, so the store never
  // outlives its database nor the database its file.
  ts::TempDir tmp_;
  std::string url_;
  std::unique_ptr<SqlDatabase> db_;
  std::unique_ptr<Store> store_;
  Minter minter_;
};

// Re-enrolling with the same secret is accepted and replaces name and model; a different secret
// for a taken ID is refused and changes nothing, as the redeemed device's "Renamed" shows.
TEST_P(SqlStoreTest, EnrollmentBindsTheFirstSecret) {
  enroll(kDevice);
  auto again = store_->Enroll(kDevice, "Renamed", "Kobo Clara", kT0 + 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, EnrollOutcome::kEnrolled);
  auto stolen = store_->Enroll({kDevice.DeviceID, SecretHash(kDevice.DeviceID, "other")}, "Evil",
                               "Evil", kT0 + 2);
  ASSERT_TRUE(stolen);
  EXPECT_EQ(*stolen, EnrollOutcome::kSecretMismatch);

  heartbeat(kDevice, 1, kT0, presence(kT0 + kMinute));
  auto inv = invite(kDevice, 2, kT0);
  RedeemResult r = redeemCode(inv.Code, "192.0.2.1", kT0);
  ASSERT_EQ(r.Outcome, RedeemResult::Kind::kRedeemed);
  EXPECT_EQ(r.Device.Device.Name, "Renamed");
  EXPECT_EQ(r.Device.Device.Model, "Kobo Clara");
}

TEST_P(SqlStoreTest, ReportsNeedTheSecretAndARisingSequence) {
  enroll(kDevice);
  enroll(kOther);
  const Presence p = presence(kT0 + kMinute);
  const DeviceCredential wrongSecret{kDevice.DeviceID, kOther.SecretHash};
  const DeviceCredential unknown{"device-ccccccccccccccccccc", kDevice.SecretHash};
  // The cases run in order on one device state: after 5 is accepted, 5 and 4 are replays, the
  // wrong secret with 9 must not move the count, and 6 is then accepted.
  struct Case {
    const char* what;
    DeviceCredential device;
    uint64_t seq;
    ReportOutcome want;
  } cases[] = {
      {"unknown device", unknown, 1, ReportOutcome::kUnauthorized},
      {"another device's secret", wrongSecret, 1, ReportOutcome::kUnauthorized},
      {"first", kDevice, 5, ReportOutcome::kAccepted},
      {"the same number again", kDevice, 5, ReportOutcome::kReplayed},
      {"a lower number", kDevice, 4, ReportOutcome::kReplayed},
      {"wrong secret, higher number", wrongSecret, 9, ReportOutcome::kUnauthorized},
      {"next", kDevice, 6, ReportOutcome::kAccepted},
      {"the other device keeps its own count", kOther, 1, ReportOutcome::kAccepted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(heartbeat(c.device, c.seq, kT0, p).Outcome, c.want);
  }
  // Every kind of report shares the one sequence.
  auto stop = store_->Stop(kDevice, 6, kT0);
  ASSERT_TRUE(stop);
  // 6 is the last accepted number, so a Stop or an Invite carrying it is a replay just as a
  // heartbeat would be.
  EXPECT_EQ(*stop, ReportOutcome::kReplayed);
  auto inv = store_->Invite(kDevice, 6, p.SessionID, kT0, minter_.Fn(kT0 + kMinute));
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->Outcome, ReportOutcome::kReplayed);
  EXPECT_EQ(heartbeat(kDevice, 7, kT0, p).Outcome, ReportOutcome::kAccepted);
  // 7 rather than 9: the unauthorized report never advanced the count.
  EXPECT_EQ(count("SELECT last_sequence FROM devices WHERE id = 'device-aaaaaaaaaaaaaaaaaaa'"), 7);
}

TEST_P(SqlStoreTest, AnInvitationRedeemsOnceByCodeOrByToken) {
  enroll(kDevice);
  heartbeat(kDevice, 1, kT0, presence(kT0 + kMinute));
  NewInvitation first = invite(kDevice, 2, kT0);
  EXPECT_EQ(first.Code.size(), 6u);

  RedeemResult r = redeemCode(first.Code, "192.0.2.1", kT0 + 1000, "key-1");
  ASSERT_EQ(r.Outcome, RedeemResult::Kind::kRedeemed);
  EXPECT_EQ(r.Device.Device.ID, kDevice.DeviceID);
  ASSERT_TRUE(r.Device.Live);
  EXPECT_EQ(r.Device.Live->Ticket, "ticket-0123456789");
  EXPECT_EQ(r.Device.Live->LocalURL, "http://192.168.1.20:8181/");
  // A redeemed invitation is spent for both routes: its code and its token hash now give kInvalid.
  EXPECT_EQ(redeemCode(first.Code, "192.0.2.1", kT0 + 2000).Outcome, RedeemResult::Kind::kInvalid);
  auto byToken = store_->RedeemToken(first.TokenHash, DeviceKeyHash("key-2"), kT0 + 2000);
  ASSERT_TRUE(byToken);
  EXPECT_EQ(byToken->Outcome, RedeemResult::Kind::kInvalid);

  // A new invitation retires the device's earlier one.
  NewInvitation second = invite(kDevice, 3, kT0 + 3000);
  // Issuing third retired second; after third is redeemed by token its code is spent as well.
  NewInvitation third = invite(kDevice, 4, kT0 + 3000);
  EXPECT_EQ(redeemCode(second.Code, "192.0.2.1", kT0 + 4000).Outcome, RedeemResult::Kind::kInvalid);
  byToken = store_->RedeemToken(third.TokenHash, DeviceKeyHash("key-3"), kT0 + 4000);
  ASSERT_TRUE(byToken);
  EXPECT_EQ(byToken->Outcome, RedeemResult::Kind::kRedeemed);
  EXPECT_EQ(redeemCode(third.Code, "192.0.2.1", kT0 + 5000).Outcome, RedeemResult::Kind::kInvalid);

  // A code is good until its invitation's expiry, not at it.
  NewInvitation late = invite(kDevice, 5, kT0 + 5000);
  // late expires at kT0 + 5000 + 10 * kMinute, and redeeming at exactly that instant already
  // fails.
  EXPECT_EQ(redeemCode(late.Code, "192.0.2.1", kT0 + 5000 + 10 * kMinute).Outcome,
            RedeemResult::Kind::kInvalid);

  // Both keys find the device.
  for (const char* key : {"key-1", "key-3"}) {
    // Each redemption binds its own key, so key-1 and key-3 both lead to the device.
    auto found = store_->Locate(DeviceKeyHash(key), kT0 + 5000);
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found) << key;
    EXPECT_EQ((*found)->Device.ID, kDevice.DeviceID);
  }
}

TEST_P(SqlStoreTest, ACodeTakenByALiveInvitationIsNotGivenTwice) {
  // The first Invite takes "111111"; the second draws "111111" again, finds it held by a live
  // invitation and draws once more, getting "222222".
  Minter collide({"111111", "111111", "222222"});
  enroll(kDevice);
  enroll(kOther);
  heartbeat(kDevice, 1, kT0, presence(kT0 + kMinute));
  heartbeat(kOther, 1, kT0, presence(kT0 + kMinute));
  auto a = store_->Invite(kDevice, 2, "session-000000000001", kT0, collide.Fn(kT0 + kMinute));
  auto b = store_->Invite(kOther, 2, "session-000000000001", kT0, collide.Fn(kT0 + kMinute));
  ASSERT_TRUE(a && a->Invitation && b && b->Invitation);
  EXPECT_EQ(a->Invitation->Code, "111111");
  EXPECT_EQ(b->Invitation->Code, "222222");
  // Once the first has expired its code may serve again.
  heartbeat(kOther, 3, kT0 + 1000, presence(kT0 + 5 * kMinute));
  Minter reuse({"111111"});
  auto c =
      store_->Invite(kOther, 4, "session-000000000001", kT0 + kMinute, reuse.Fn(kT0 + 2 * kMinute));
  ASSERT_TRUE(c && c->Invitation);
  // The reissued "111111" now reaches kOther, not kDevice.
  EXPECT_EQ(c->Invitation->Code, "111111");
  RedeemResult r = redeemCode("111111", "192.0.2.1", kT0 + kMinute);
  ASSERT_EQ(r.Outcome, RedeemResult::Kind::kRedeemed);
  EXPECT_EQ(r.Device.Device.ID, kOther.DeviceID);
}

TEST_P(SqlStoreTest, AnInvitationAskedBeforeItsSessionComesWithTheHeartbeat) {
  enroll(kDevice);
  // An invitation for a session not yet reported is accepted but withheld; the heartbeat that
  // brings the session delivers it, and a later one with the same session gets nothing more.
  auto early = store_->Invite(kDevice, 1, "session-000000000002", kT0, minter_.Fn(kT0 + kMinute));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Outcome, ReportOutcome::kAccepted);
  EXPECT_FALSE(early->Invitation);
  ReportResult hb = heartbeat(kDevice, 2, kT0, presence(kT0 + kMinute, "session-000000000002"));
  ASSERT_TRUE(hb.Invitation);
  EXPECT_EQ(redeemCode(hb.Invitation->Code, "192.0.2.1", kT0).Outcome,
            RedeemResult::Kind::kRedeemed);
  EXPECT_FALSE(
      heartbeat(kDevice, 3, kT0, presence(kT0 + kMinute, "session-000000000002")).Invitation);
}

TEST_P(SqlStoreTest, PresenceEndsWithItsExpiryOrAStop) {
  enroll(kDevice);
  heartbeat(kDevice, 1, kT0, presence(kT0 + kMinute));
  NewInvitation inv = invite(kDevice, 2, kT0);
  ASSERT_EQ(redeemCode(inv.Code, "192.0.2.1", kT0, "key").Outcome, RedeemResult::Kind::kRedeemed);

  // Presence is live one millisecond before its expiry and gone at it, with LastSeenMs left at the
  // heartbeat's kT0.
  auto located = store_->Locate(DeviceKeyHash("key"), kT0 + kMinute - 1);
  ASSERT_TRUE(located && *located);
  EXPECT_TRUE((*located)->Live);
  located = store_->Locate(DeviceKeyHash("key"), kT0 + kMinute);
  ASSERT_TRUE(located && *located);
  EXPECT_FALSE((*located)->Live);
  EXPECT_EQ((*located)->LastSeenMs, kT0);

  // A stop ends presence at once and takes the codes on the screen along.
  heartbeat(kDevice, 3, kT0 + 1000, presence(kT0 + 2 * kMinute));
  NewInvitation shown = invite(kDevice, 4, kT0 + 1000);
  auto stopped = store_->Stop(kDevice, 5, kT0 + 2000);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, ReportOutcome::kAccepted);
  located = store_->Locate(DeviceKeyHash("key"), kT0 + 2000);
  ASSERT_TRUE(located && *located);
  EXPECT_FALSE((*located)->Live);
  // LastSeenMs becomes the Stop's time.
  EXPECT_EQ((*located)->LastSeenMs, kT0 + 2000);
  EXPECT_EQ(redeemCode(shown.Code, "192.0.2.1", kT0 + 2000).Outcome, RedeemResult::Kind::kInvalid);
}

TEST_P(SqlStoreTest, WrongCodesAreBoundedPerClientAndInTotal) {
  // Per minute: 3 wrong guesses per client and 5 in all; the per-code cap of 1000 stays out of the
  // way.
  ASSERT_NO_FATAL_FAILURE(open({.PerClient = 3, .Total = 5, .PerCode = 1000}));
  enroll(kDevice);
  heartbeat(kDevice, 1, kT0, presence(kT0 + 10 * kMinute));
  NewInvitation inv = invite(kDevice, 2, kT0);
  // A code sure to differ from the real one.
  const std::string wrong = inv.Code == "000000" ? "000001" : "000000";

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(redeemCode(wrong, "198.51.100.1", kT0).Outcome, RedeemResult::Kind::kInvalid);
  }
  // The client is stopped, even with the right code, until its minute ends.
  RedeemResult limited = redeemCode(inv.Code, "198.51.100.1", kT0 + 1000);
  EXPECT_EQ(limited.Outcome, RedeemResult::Kind::kClientLimited);
  EXPECT_EQ(limited.RetryAtMs, kT0 - kT0 % kMinute + kMinute);
  // Another client is not.
  EXPECT_EQ(redeemCode(wrong, "198.51.100.2", kT0).Outcome, RedeemResult::Kind::kInvalid);
  EXPECT_EQ(redeemCode(wrong, "198.51.100.3", kT0).Outcome, RedeemResult::Kind::kInvalid);
  // Five wrong in all: now nobody may guess this minute.
  EXPECT_EQ(redeemCode(inv.Code, "198.51.100.4", kT0).Outcome, RedeemResult::Kind::kTotalLimited);
  // The next minute starts afresh, and the code is still good.
  RedeemResult later = redeemCode(inv.Code, "198.51.100.1", kT0 - kT0 % kMinute + kMinute);
  EXPECT_EQ(later.Outcome, RedeemResult::Kind::kRedeemed);
}

TEST_P(SqlStoreTest, ACodeRetiresAfterTooManyWrongGuessesFromAnyone) {
  // Only the per-code cap of 4 can take effect here.
  ASSERT_NO_FATAL_FAILURE(open({.PerClient = 100, .Total = 100, .PerCode = 4}));
  enroll(kDevice);
  enroll(kOther);
  heartbeat(kDevice, 1, kT0, presence(kT0 + 10 * kMinute));
  heartbeat(kOther, 1, kT0, presence(kT0 + 10 * kMinute));
  NewInvitation inv = invite(kDevice, 2, kT0);
  const std::string wrong = "000000";
  for (int i = 0; i < 3; ++i) {
    redeemCode(wrong, "203.0.113." + std::to_string(i), kT0);
  }
  // inv sees all four wrong guesses and is retired; fresh, minted after three of them, sees one
  // and still redeems.
  NewInvitation fresh = invite(kOther, 2, kT0);  // minted after three wrong guesses
  redeemCode(wrong, "203.0.113.9", kT0);
  EXPECT_EQ(redeemCode(inv.Code, "203.0.113.10", kT0).Outcome, RedeemResult::Kind::kInvalid);
  EXPECT_EQ(redeemCode(fresh.Code, "203.0.113.10", kT0).Outcome, RedeemResult::Kind::kRedeemed);
}

TEST_P(SqlStoreTest, ForgetAndSweep) {
  enroll(kDevice);
  heartbeat(kDevice, 1, kT0, presence(kT0 + kMinute));
  NewInvitation inv = invite(kDevice, 2, kT0);
  ASSERT_EQ(redeemCode(inv.Code, "192.0.2.1", kT0, "key").Outcome, RedeemResult::Kind::kRedeemed);
  // A second, unredeemed invitation and a wrong guess leave rows for Sweep to clear.
  invite(kDevice, 3, kT0);
  redeemCode("999999", "192.0.2.1", kT0);

  // Forget returns true when it removed the key and false when nothing matched; afterwards Locate
  // finds no device.
  auto forgotten = store_->Forget(DeviceKeyHash("key"));
  ASSERT_TRUE(forgotten);
  EXPECT_TRUE(*forgotten);
  forgotten = store_->Forget(DeviceKeyHash("key"));
  ASSERT_TRUE(forgotten);
  EXPECT_FALSE(*forgotten);
  auto located = store_->Locate(DeviceKeyHash("key"), kT0);
  ASSERT_TRUE(located);
  EXPECT_FALSE(*located);

  // One invitation and the presence outlast Forget; Sweep at kT0 + 11 * kMinute, after the
  // invitation's expiry (kT0 + 10 * kMinute) and the presence's (kT0 + kMinute), removes them and
  // the attempts but keeps the device.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invitations"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE ticket IS NOT NULL"), 1);
  ASSERT_FALSE(store_->Sweep(kT0 + 11 * kMinute));
  EXPECT_EQ(count("SELECT COUNT(*) FROM invitations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attempts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices WHERE ticket IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM devices"), 1);
}

// Four threads each report sequences 1 to 40, 160 reports in all; none may fail, at most 40 may be
// accepted, and last_sequence must end at 40.
TEST_P(SqlStoreTest, ConcurrentReportsNeverAcceptOneNumberTwice) {
  enroll(kDevice);
  std::atomic<int> accepted{0}, replayed{0}, failed{0};
  std::vector<std::thread> threads;
  // Four reporters send the same numbers at once, as replays racing the device.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (uint64_t seq = 1; seq <= 40; ++seq) {
        auto r = store_->Heartbeat(kDevice, seq, presence(kT0 + kMinute), kT0, minter_.Fn(kT0));
        if (!r) {
          ++failed;
        } else if (r->Outcome == ReportOutcome::kAccepted) {
          ++accepted;
        } else {
          ++replayed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_LE(accepted, 40);
  EXPECT_EQ(accepted + replayed, 160);
  EXPECT_EQ(count("SELECT last_sequence FROM devices"), 40);
}

TEST_P(SqlStoreTest, MigrationIsIdempotentAndRefusesANewerSchema) {
  // A second run on a migrated database succeeds without change.
  ASSERT_FALSE(MigrateSchema(*db_));
  base::Error err = db_->With([](SqlConnection& c) -> base::Error {
    // Raising the stored version past this hub's 1 stands for a database written by a newer hub.
    auto r = c.Exec("UPDATE hub_schema SET version = 99");
    return r ? base::Error() : r.error();
  });
  ASSERT_FALSE(err) << err.text();
  base::Error refused = MigrateSchema(*db_);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.text(),
            "migrate schema: database schema version 99 is newer than this hub's 1");
}

// Test names end in /sqlite or /postgresql.
INSTANTIATE_TEST_SUITE_P(Engines, SqlStoreTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace inkrelay::hub
