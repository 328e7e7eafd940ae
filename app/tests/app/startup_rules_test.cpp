/*
 * Checks the decisions made at start-up as plain function calls, with no process, window or
 * service involved. Hand-built tokens go straight into the role check, then inside an AppState
 * into the lock's exception, which rests on that same role. The remaining tests pass values in
 * directly, apart from one that changes this process's real environment and so has to tidy up
 * after itself.
 */
#include <cstdlib>
// Pure start-up rules: token roles for the lock's exception, the sign-in
// form's fields, automatic sign-in, the interface language, the error text.
#include <gtest/gtest.h>

#include <string>

#include "app/startup.h"
#include "auth/token_roles.h"
#include "utils/base64.h"

namespace {

// Joins header, payload and signature with dots. Only the payload matters to the role checks here:
// further down a bare "h" serves as header and the signature may be absent.
std::string token_with(std::string_view payload_json, bool pad = false) {
  std::string p = player::base64url::encode_nopad(payload_json);
  // Fills up to a multiple of four symbols: 19 bytes encode to 26 symbols, so two "=" are added to
  // reach 28.
  if (pad) {
    while (p.size() % 4 != 0) p += '=';
  }
  return "eyJhbGciOiJSUzI1NiJ9." + p + ".c2ln";
}

// A role must match as a whole string apart from case, so "administrator" and "admin " fail.
// Entries that are not strings are skipped without spoiling the rest of the list, but a claim of
// the wrong shape, such as a string in place of the array, grants nothing.
TEST(TokenRoles, ReadsEveryClaimPlaceIgnoringCase) {
  struct Case {
    const char* payload;
    bool admin;
  } const cases[] = {
      {R"({"roles":["admin"]})", true},
      {R"({"roles":["user","ADMIN"]})", true},
      {R"({"realm_access":{"roles":["Admin"]}})", true},
      {R"({"resource_access":{"mine":{"roles":["user"]},"other":{"roles":["Admin"]}}})", true},
      {R"({"roles":[1,{"x":"admin"},"admin"]})", true},
      {R"({"roles":"admin"})", false},
      {R"({"realm_access":{"roles":"admin"},"resource_access":{"c":{"roles":{"admin":true}}}})", false},
      {R"({"roles":["administrator","admin "]})", false},
      {R"({"resource_access":["admin"]})", false},
      {R"({"sub":"u"})", false},
      {R"(["admin"])", false},
      {R"({"roles":["admin"])", false},  // truncated JSON
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::token_has_role(token_with(c.payload), {"admin"}), c.admin) << c.payload;
  }
}

TEST(TokenRoles, MalformedTokensCarryNoRole) {
  const std::string payload = R"({"resource_access":{"other":{"roles":["Admin"]}}})";  // 48 bytes: no padding
  const std::string padded_payload = R"({"roles":["admin"]})";                         // 19 bytes: needs "="
  ASSERT_TRUE(auth::token_has_role(token_with(padded_payload), {"admin"}));
  EXPECT_FALSE(auth::token_has_role(token_with(padded_payload, true), {"admin"}));
  // One match out of the wanted roles is enough, while the empty list below matches nothing.
  EXPECT_TRUE(auth::token_has_role(token_with(payload), {"anime", "admin"}));
  EXPECT_FALSE(auth::token_has_role(token_with(payload), {}));
  EXPECT_FALSE(auth::token_has_role(player::base64url::encode_nopad(payload), {"admin"}));  // no "."
  // One "." and no signature: the payload is the rest of the token.
  EXPECT_TRUE(auth::token_has_role("h." + player::base64url::encode_nopad(payload), {"admin"}));
  // Standard alphabet symbols and leftover bits are rejected.
  std::string bad = player::base64url::encode_nopad(payload);
  // "+" belongs to the standard base64 alphabet; the URL-safe one has "-" in its place.
  bad[3] = '+';
  EXPECT_FALSE(auth::token_has_role("h." + bad + ".s", {"admin"}));
  std::string odd = player::base64url::encode_nopad(padded_payload);  // last symbol has 4 unused bits
  // "B" has the value 1, so a bit is set among the four that must be zero.
  odd.back() = 'B';
  EXPECT_FALSE(auth::token_has_role("h." + odd + ".s", {"admin"}));
  EXPECT_FALSE(auth::token_has_role("", {"admin"}));
  EXPECT_FALSE(auth::token_has_role("..", {"admin"}));
}

TEST(StartupRules, StoredTokenDecidesTheLockException) {
  AppState s;
  EXPECT_FALSE(startup::stored_token_is_admin(s));
  s.token = StoredToken{.access_token = token_with(R"({"realm_access":{"roles":["admin"]}})")};
  EXPECT_TRUE(startup::stored_token_is_admin(s));
  s.token->access_token = token_with(R"({"realm_access":{"roles":["user"]}})");
  EXPECT_FALSE(startup::stored_token_is_admin(s));
  // A state that failed to load counts as not admin, so the lock still applies.
  EXPECT_FALSE(startup::stored_token_is_admin(player::Result<AppState>(player::Err(player::Error("parsing")))));
}

// Null means the variable is unset and keeps the saved name, whereas an empty string replaces it.
TEST(StartupRules, SignInFieldsAndAutomaticSignIn) {
  const std::optional<std::string> saved = "saved";
  auto f = startup::sign_in_fields(saved, nullptr, nullptr);
  EXPECT_EQ(f.username, saved);
  EXPECT_EQ(f.password, std::nullopt);
  f = startup::sign_in_fields(saved, "env", "pw");
  EXPECT_EQ(f.username, "env");
  EXPECT_EQ(f.password, "pw");
  f = startup::sign_in_fields(saved, "", "");  // set but empty still counts
  EXPECT_EQ(f.username, "");
  EXPECT_EQ(f.password, "");
  f = startup::sign_in_fields(saved, "\xff", nullptr);  // not text: ignored
  EXPECT_EQ(f.username, saved);

  // The first argument is enough alone; without it both name and password must be non-empty.
  EXPECT_TRUE(startup::should_sign_in(true, "", ""));
  EXPECT_TRUE(startup::should_sign_in(false, "saved", "pw"));
  EXPECT_FALSE(startup::should_sign_in(false, "saved", ""));
  EXPECT_FALSE(startup::should_sign_in(false, "", "pw"));
}

TEST(StartupRules, PasswordLeavesTheEnvironmentOnceRead) {
  ::setenv("QUELLMONT_USER", "demo", 1);
  ::setenv("QUELLMONT_PASS", "s3cret pass", 1);
  // The returned password must outlive the removal of its variable, so it is compared before the
  // variable is looked up again.
  auto f = startup::take_sign_in_env(std::nullopt);
  EXPECT_EQ(f.username, "demo");
  EXPECT_EQ(f.password, "s3cret pass");
  EXPECT_EQ(std::getenv("QUELLMONT_PASS"), nullptr);  // children never inherit it
  EXPECT_STREQ(std::getenv("QUELLMONT_USER"), "demo");
  ::unsetenv("QUELLMONT_USER");
}

TEST(StartupRules, InterfaceLanguageAndErrorText) {
  AppState s;
  s.language = "cs";
  // The language field has no say here: without ui_language the result is "en". A set value comes
  // back untrimmed, as "cs " shows.
  EXPECT_EQ(startup::interface_language(s), "en");
  s.ui_language = "cs ";
  EXPECT_EQ(startup::interface_language(s), "cs ");
  s.ui_language = "cs";
  EXPECT_EQ(startup::interface_language(s), "cs");

  // Context added later is printed first, with the original cause at the end.
  auto e = player::Error("no adapter").context("no suitable Vulkan adapter");
  EXPECT_EQ(startup::failure_text(e), "Error: no suitable Vulkan adapter: no adapter");
}

}  // namespace
