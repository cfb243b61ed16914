/*
 * Checks the error chains: sentinel identity through Wrap and Detail, success as the empty value,
 * HTTP answers and errno values found through wrapping and Join, and the text ErrnoError builds.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace inkrelay::base {
namespace {

// Two sentinels with equal text but different addresses, to show that Is compares identity.
inline constexpr Sentinel kOne{"one"};
inline constexpr Sentinel kSameText{"one"};

TEST(ErrorTest, SentinelsAreComparedByIdentityThroughWrapping) {
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", kOne));
  EXPECT_EQ(wrapped.text(), "outer: inner: one");
  EXPECT_TRUE(wrapped.Is(kOne));
  EXPECT_FALSE(wrapped.Is(kSameText));  // same text, different error

  Error detailed = Error::Detail(kOne, "unsupported phase \"x\"");
  EXPECT_EQ(detailed.text(), "one: unsupported phase \"x\"");
  EXPECT_TRUE(detailed.Is(kOne));
}

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "");
  EXPECT_FALSE(ok.Is(kOne));
}

TEST(ErrorTest, ApiAnswerIsFoundThroughWrapping) {
  Error api = Error::Api(409, "receiver_busy", "接收器忙");
  Error wrapped = Error::Wrap("publish", api);
  ASSERT_NE(wrapped.AsApi(), nullptr);
  EXPECT_EQ(wrapped.AsApi()->Status, 409);
  EXPECT_EQ(wrapped.AsApi()->Code, "receiver_busy");
  EXPECT_EQ(api.text(), "接收器忙");
  EXPECT_EQ(Error::Text("plain").AsApi(), nullptr);
}

TEST(ErrorTest, JoinedCausesAreAllSearched) {
  // Join drops the empty Error(), so Cause is the first wrapped error and the later causes are
  // reached only by search.
  Error joined = Error::Join("operation failed", {Error::Wrap("run", kOne), Error(),
                                                  ErrnoError("open", "/x", EACCES),
                                                  Error::Api(409, "busy", "忙")});
  EXPECT_EQ(joined.text(), "operation failed");
  EXPECT_TRUE(joined.Is(kOne));
  EXPECT_FALSE(joined.Is(kSameText));
  EXPECT_EQ(ErrnoOf(joined), EACCES);
  ASSERT_NE(joined.AsApi(), nullptr);
  EXPECT_EQ(joined.AsApi()->Code, "busy");
  EXPECT_EQ(joined.Cause().text(), "run: one");
  // Found through wrapping on either side.
  Error nested = Error::Join("j", {Error::Text("a"), Error::Wrap("b", ErrnoError("stat", ENOENT))});
  EXPECT_EQ(ErrnoOf(Error::Wrap("outer", nested)), ENOENT);
  EXPECT_TRUE(Error::Wrap("outer", nested).Is(kNotExist));
  // A Join without causes is still an error but matches no sentinel.
  EXPECT_FALSE(Error::Join("nothing", {}).Is(kOne));
}

TEST(ErrorTest, ErrnoErrorsNameOperationPathAndReason) {
  Error missing = ErrnoError("open", "/x/y", ENOENT);
  EXPECT_EQ(missing.text(), "open /x/y: no such file or directory");
  EXPECT_TRUE(missing.Is(kNotExist));
  EXPECT_EQ(ErrnoOf(Error::Wrap("ctx", missing)), ENOENT);

  // The path is appended as given, spaces included, without quoting.
  Error denied = ErrnoError("rename", "/a /b", EACCES);
  EXPECT_EQ(denied.text(), "rename /a /b: permission denied");
  EXPECT_FALSE(denied.Is(kNotExist));
}

}  // namespace
}  // namespace inkrelay::base
