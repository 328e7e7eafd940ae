/*
 * Follows a token answer from JSON text to stored expiry times and on to the question of whether
 * the token can still be used. Parsing is strict about the token fields and lenient about absent
 * user details. The time rules take the current time as an argument, so they are tested at a fixed
 * moment; only the clock reader itself touches the real clock.
 */
#include "auth/auth_tokens.h"

#include <gtest/gtest.h>

namespace auth {
namespace {

// A fixed moment makes the expected expiries plain sums: a lifetime of 300 ends at 1'700'000'300.
constexpr std::int64_t kNow = 1'700'000'000;

TEST(TokenResponse, ReadsAllFourKeysIgnoringOthers) {
  auto r = parse_token_response(
      R"({"access_token":"a.b.c","expires_in":300,"refresh_expires_in":1800,"refresh_token":"r1",)"
      R"("token_type":"Bearer","scope":"openid"})");
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The struct pairs each token with its own lifetime, while the JSON above has both lifetimes
  // before the refresh token.
  EXPECT_EQ(r.value(), (KeycloakTokenResponse{"a.b.c", 300, "r1", 1800}));
}

TEST(TokenResponse, RejectsBadAnswers) {
  struct Case {
    const char* name;
    const char* body;
    const char* error_part;
  };
  // The object bodies each break one thing and keep the other fields valid, so the message can be
  // tied to that fault. Lifetimes must be JSON integers: 300.0 is refused although it is whole,
  // and 9223372036854775808 is one more than a signed 64-bit value holds.
  const Case cases[] = {
      {"no refresh_token", R"({"access_token":"a","expires_in":300,"refresh_expires_in":0})",
       "missing field `refresh_token`"},
      {"no expires_in", R"({"access_token":"a","refresh_token":"r","refresh_expires_in":0})",
       "missing field `expires_in`"},
      {"float lifetime", R"({"access_token":"a","expires_in":300.0,"refresh_token":"r","refresh_expires_in":0})",
       "invalid type: floating point"},
      {"string lifetime", R"({"access_token":"a","expires_in":"300","refresh_token":"r","refresh_expires_in":0})",
       "invalid type: string"},
      {"beyond i64", R"({"access_token":"a","expires_in":300,"refresh_token":"r","refresh_expires_in":9223372036854775808})",
       "invalid value"},
      {"null token", R"({"access_token":null,"expires_in":300,"refresh_token":"r","refresh_expires_in":0})",
       "invalid type: null"},
      {"duplicate key",
       R"({"access_token":"a","access_token":"b","expires_in":300,"refresh_token":"r","refresh_expires_in":0})",
       "duplicate field"},
      {"not an object", R"(["a"])", "expected struct KeycloakTokenResponse"},
      {"html", "<html></html>", "expected value"},
      {"empty", "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_token_response(c.body);
    ASSERT_FALSE(r.ok());
    // Only a part of the message is matched, so position details around it may vary.
    EXPECT_NE(r.error().full().find(c.error_part), std::string::npos) << r.error().full();
  }
}

TEST(UserInfoReader, OptionalStrings) {
  auto full = parse_userinfo(
      R"({"sub":"u-1","name":"Eva Nová","email":"eva@example.test","preferred_username":"eva","email_verified":true})");
  ASSERT_TRUE(full.ok()) << full.error().full();
  EXPECT_EQ(full.value(), (UserInfo{"Eva Nová", "u-1", "eva@example.test", "eva"}));

  // A null name and an absent email both read as no value.
  auto sparse = parse_userinfo(R"({"sub":"u-2","name":null})");
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse.value(), (UserInfo{std::nullopt, "u-2", std::nullopt, std::nullopt}));

  // A present field of the wrong type fails the whole parse instead of being read as absent.
  EXPECT_FALSE(parse_userinfo(R"({"email":5})").ok());
  EXPECT_FALSE(parse_userinfo("null").ok());
  EXPECT_FALSE(parse_userinfo("{").ok());
}

TEST(ToStored, ExpiryArithmetic) {
  struct Case {
    std::int64_t expires_in, refresh_expires_in, access_at, refresh_at;
  };
  // A refresh lifetime of zero or less means no expiry, but an access lifetime gets no such
  // treatment: -10 simply ends ten seconds ago. In the last row INT64_MIN + kNow needs no
  // clamping, because adding numbers of opposite sign can't overflow.
  const Case cases[] = {
      {300, 1800, kNow + 300, kNow + 1800},
      {300, 0, kNow + 300, kNeverExpires},
      {300, -5, kNow + 300, kNeverExpires},
      {-10, 1, kNow - 10, kNow + 1},
      // Absurd lifetimes saturate instead of wrapping into the past.
      {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX},
      {INT64_MIN, 60, INT64_MIN + kNow, kNow + 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expires_in << "/" << c.refresh_expires_in);
    StoredToken t = to_stored({"acc", c.expires_in, "ref", c.refresh_expires_in}, kNow);
    EXPECT_EQ(t.access_token, "acc");
    EXPECT_EQ(t.refresh_token, "ref");
    EXPECT_EQ(t.access_expires_at, c.access_at);
    EXPECT_EQ(t.refresh_expires_at, c.refresh_at);
  }
}

TEST(ToStored, NowIsWholeUtcSeconds) {
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = now_unix_seconds();
  EXPECT_GE(now, before);
  // The slack allows for the second ticking over between the two clock reads.
  EXPECT_LE(now, before + 2);
}

TEST(ExpiryRules, ThirtySecondMarginAndMinimumLifetime) {
  StoredToken t{"a", "r", kNow + 31, kNeverExpires};
  EXPECT_TRUE(access_token_usable(t, kNow));       // 31 s left
  EXPECT_FALSE(access_token_usable(t, kNow + 1));  // exactly 30 s left
  EXPECT_FALSE(access_token_usable(t, kNow + 40));
  // Expiry must lie strictly beyond now plus the minimum. From kNow - 120, 150 s reach kNow + 30,
  // short of the expiry at kNow + 31; one second later they reach it exactly, which is not enough.
  EXPECT_TRUE(outlives(t, kNow - 120, 150));
  EXPECT_FALSE(outlives(t, kNow - 119, 150));
  // Near the end of time the sum saturates rather than wrapping negative.
  StoredToken forever{"a", "r", INT64_MAX, INT64_MAX};
  // The sum stops at INT64_MAX, which equals the expiry, so the strict comparison fails. A wrapped
  // negative sum would have made this true.
  EXPECT_FALSE(outlives(forever, INT64_MAX - 10, 30));
}

}  // namespace
}  // namespace auth
