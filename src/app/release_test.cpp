/*
 * Tests initializeReleaseIdentity. Empty text keeps the development defaults, and a valid text
 * replaces all three fields. Each malformed text returns the error that names its field (identity
 * or sequence) and leaves the version at its default.
 */
#include "app/release.h"

#include <gtest/gtest.h>

namespace inkrelay::app {
namespace {

const std::string kKey(64, 'a');

std::string identityText(const std::string& version, const std::string& sequence,
                         const std::string& key = kKey) {
  return "ZRQ_RECEIVER_RELEASE_V1|" + version + "|" + sequence + "|" + key + "|ZRQEND";
}

TEST(ReleaseIdentityTest, EmptyKeepsDevelopmentDefaults) {
  ReleaseIdentity id;
  EXPECT_FALSE(initializeReleaseIdentity("", id));
  EXPECT_EQ(id.version, "0.1.0-dev");
  EXPECT_EQ(id.sequence, 0u);
  EXPECT_EQ(id.keyHex, "");
}

TEST(ReleaseIdentityTest, ValidIdentityReplacesAllThree) {
  ReleaseIdentity id;
  // 9007199254740991 is 2^53 − 1, the largest sequence below the bound. The refused
  // 9007199254740992 further down is exactly 2^53.
  ASSERT_FALSE(initializeReleaseIdentity(identityText("0.4.21-rc.1", "9007199254740991"), id));
  EXPECT_EQ(id.version, "0.4.21-rc.1");
  EXPECT_EQ(id.sequence, 9007199254740991u);
  EXPECT_EQ(id.keyHex, kKey);
}

TEST(ReleaseIdentityTest, RefusalsLeaveDefaultsAndNameTheField) {
  const std::string identity = "invalid compiled receiver release identity";
  const std::string sequence = "invalid compiled receiver release sequence";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {identityText("1.2.3", "3") + "|extra", identity},
      {identityText("1.2.3", "3") + " ", identity},
      {identityText("1.2.3", "3", std::string(63, 'a') + "A"), identity},
      {identityText("1.2.3", "3", std::string(65, 'a')), identity},
      {identityText("1.2", "3"), identity},
      {identityText("12345.2.3", "3"), identity},
      {identityText("1.2.3-", "3"), identity},
      {"ZRQ_RECEIVER_RELEASE_V2|1.2.3|3|" + kKey + "|ZRQEND", identity},
      {identityText("1.2.3", "0"), sequence},
      {identityText("1.2.3", "007"), sequence},
      {identityText("1.2.3", "+3"), sequence},
      {identityText("1.2.3", "3 "), sequence},
      {identityText("1.2.3", ""), sequence},
      {identityText("1.2.3", "9007199254740992"), sequence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ReleaseIdentity id;
    base::Error err = initializeReleaseIdentity(c.text, id);
    EXPECT_EQ(err.text(), c.want);
    // The version is compared to its default because a refusal must not write any field of
    // `identity`.
    EXPECT_EQ(id.version, "0.1.0-dev");
  }
}

}  // namespace
}  // namespace inkrelay::app
