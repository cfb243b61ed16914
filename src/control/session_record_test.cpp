/*
 * Pins the exact bytes of the session file for a fresh session. It checks that a busy session
 * writes all four conditional members and survives a round trip through ParseSessionRecord field
 * by field. It also lists which records the parser accepts or rejects. Both sessions come from
 * session_fixture.h.
 */
#include "control/session_record.h"

#include <gtest/gtest.h>

#include "control/session_fixture.h"

namespace inkrelay::control {
namespace {

using testing::busySession;
using testing::freshSession;

// A fresh session is not keepReceiving and has zero counts, so those three members are absent.
// state, active false and version 1 still appear.
TEST(SessionFileTest, FreshSessionLeavesOutZeroFields) {
  EXPECT_EQ(sessionFileText(freshSession()),
            "{\n"
            "  \"state\": \"ready\",\n"
            "  \"active\": false,\n"
            "  \"version\": 1,\n"
            "  \"device\": {\n"
            "    \"id\": \"device-0123456789ab\",\n"
            "    \"model\": \"Kobo Libra 2\",\n"
            "    \"name\": \"Libra 2\"\n"
            "  },\n"
            "  \"localUrl\": \"http://192.168.0.9:8181\",\n"
            "  \"loopbackUrl\": \"http://127.0.0.1:8181\",\n"
            "  \"publicUrl\": "
            "\"https://books.example/"
            "#localUrl=http%3A%2F%2F192.168.0.9%3A8181&ticket=AAECAwQFBgcICQoL\",\n"
            "  \"ticket\": \"AAECAwQFBgcICQoL\",\n"
            "  \"startedAt\": \"2026-01-01T00:00:00.25Z\",\n"
            "  \"expiresAt\": \"2026-01-01T01:00:00.25Z\"\n"
            "}\n");
}

TEST(SessionFileTest, BusySessionWritesEveryField) {
  std::string text = sessionFileText(busySession());
  EXPECT_TRUE(
      text.starts_with("{\n"
                       "  \"keepReceiving\": true,\n"
                       "  \"state\": \"receiving\",\n"
                       "  \"publishedCount\": 3,\n"
                       "  \"pendingCount\": 12,\n"
                       "  \"active\": true,\n"
                       "  \"version\": 1,\n"))
      << text;
  // ExpiresAt carries 999999999 ns, so the nine-digit fraction must be written in full and read
  // back to the same time point.
  EXPECT_NE(text.find("  \"expiresAt\": \"2026-01-01T01:00:00.999999999Z\"\n}\n"),
            std::string::npos)
      << text;

  auto read = ParseSessionRecord(text);
  ASSERT_TRUE(read) << read.error();
  const Session want = busySession();
  EXPECT_TRUE(read->KeepReceiving);
  EXPECT_EQ(read->State, want.State);
  EXPECT_EQ(read->Published, want.Published);
  EXPECT_EQ(read->Pending, want.Pending);
  EXPECT_TRUE(read->Active);
  EXPECT_EQ(read->Version, want.Version);
  EXPECT_EQ(read->Device, want.Device);
  EXPECT_EQ(read->LocalURL, want.LocalURL);
  EXPECT_EQ(read->LoopbackURL, want.LoopbackURL);
  EXPECT_EQ(read->PublicURL, want.PublicURL);
  EXPECT_EQ(read->Ticket, want.Ticket);
  EXPECT_EQ(read->StartedAt, want.StartedAt);
  EXPECT_EQ(read->ExpiresAt, want.ExpiresAt);
}

// Unknown members are ignored and a missing or null one stays unset; a known
// member of the wrong type spoils the whole record.
TEST(SessionRecordTest, ReadsOnlyWellTypedRecords) {
  struct Case {
    const char* text;
    // An empty string means the record is accepted with no ticket: missing or null members stay at
    // their zero value.
    const char* ticket;  // nullptr: no record
  };
  // The rejected cases are a ticket number, a version string, a non-RFC 3339 time, a numeric
  // device id, an array, and truncated JSON. Each one fails the whole record.
  const Case cases[] = {
      {R"({"ticket":"abc","extra":1})", "abc"},
      {R"({"version":1})", ""},
      {R"({"ticket":null,"device":null})", ""},
      {R"({"ticket":5})", nullptr},
      {R"({"ticket":"abc","version":"1"})", nullptr},
      {R"({"ticket":"abc","expiresAt":"tomorrow"})", nullptr},
      {R"({"ticket":"abc","device":{"id":7}})", nullptr},
      {"[]", nullptr},
      {"{\"ticket\":\"abc\"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto record = ParseSessionRecord(c.text);
    if (!c.ticket) {
      ASSERT_FALSE(record);
      EXPECT_EQ(record.error().text(), "session file is not a session record");
      continue;
    }
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->Ticket, c.ticket);
  }
}

}  // namespace
}  // namespace inkrelay::control
