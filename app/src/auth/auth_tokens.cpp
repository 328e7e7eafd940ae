/*
 * Parses the identity server's JSON answers and turns their relative lifetimes into the absolute
 * expiry times of the stored session. Parsing keeps the lifetimes as received; to_stored fixes
 * them to a clock value, and outlives later compares against the result.
 */
#include "auth/auth_tokens.h"

#include <chrono>

#include "utils/json.h"

namespace auth {

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum overflows only when both operands have the same sign, so the sign of b alone tells which
  // end was passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace

player::Result<KeycloakTokenResponse> parse_token_response(std::string_view body) {
  QM_TRY(auto doc, player::json::parse(body));
  player::json::ObjectReader r(doc, "struct KeycloakTokenResponse");
  KeycloakTokenResponse out;
  QM_TRY(out.access_token, r.required<std::string>("access_token"));
  QM_TRY(out.expires_in, r.required<std::int64_t>("expires_in"));
  QM_TRY(out.refresh_token, r.required<std::string>("refresh_token"));
  QM_TRY(out.refresh_expires_in, r.required<std::int64_t>("refresh_expires_in"));
  return out;
}

player::Result<UserInfo> parse_userinfo(std::string_view body) {
  QM_TRY(auto doc, player::json::parse(body));
  player::json::ObjectReader r(doc, "struct UserInfo");
  UserInfo out;
  QM_TRY(out.name, r.optional<std::string>("name"));
  QM_TRY(out.sub, r.optional<std::string>("sub"));
  QM_TRY(out.email, r.optional<std::string>("email"));
  QM_TRY(out.preferred_username, r.optional<std::string>("preferred_username"));
  return out;
}

StoredToken to_stored(KeycloakTokenResponse response, std::int64_t now) {
  StoredToken t;
  t.access_token = std::move(response.access_token);
  t.refresh_token = std::move(response.refresh_token);
  t.access_expires_at = saturating_add(now, response.expires_in);
  // Only the refresh lifetime treats zero or less as endless. With now 1000, a lifetime of 1800
  // gives 2800 and 0 gives kNeverExpires, while an access lifetime of 0 expires at 1000.
  t.refresh_expires_at =
      response.refresh_expires_in > 0 ? saturating_add(now, response.refresh_expires_in) : kNeverExpires;
  return t;
}

std::int64_t now_unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool outlives(const StoredToken& token, std::int64_t now, std::int64_t min_remaining) {
  // The comparison is strict: at now 1000 with a margin of 30, expiry at 1030 fails and 1031
  // passes.
  return saturating_add(now, min_remaining) < token.access_expires_at;
}

}  // namespace auth
