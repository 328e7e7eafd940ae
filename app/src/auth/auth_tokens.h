// The identity server's token and user-info answers, and the expiry rules of
// the stored session.
//
// Times are whole seconds since the Unix epoch (UTC); every rule takes `now`
// so callers and tests choose the clock. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/app_state.h"
#include "utils/result.h"

namespace auth {

// Value of refresh_expires_at for a refresh token that does not expire.
inline constexpr std::int64_t kNeverExpires = INT64_MAX;
// An access token with this many seconds or fewer left counts as expired.
inline constexpr std::int64_t kRefreshMarginSecs = 30;

// A successful token-endpoint answer. Lifetimes in seconds.
struct KeycloakTokenResponse {
  std::string access_token;
  std::int64_t expires_in = 0;
  std::string refresh_token;
  std::int64_t refresh_expires_in = 0;  // 0 or negative: no expiry
  friend bool operator==(const KeycloakTokenResponse&, const KeycloakTokenResponse&) = default;
};
using TokenResponse = KeycloakTokenResponse;

// All four keys required; lifetimes must be signed 64-bit integers; other
// keys ignored; a repeated key fails.
player::Result<KeycloakTokenResponse> parse_token_response(std::string_view body);

struct UserInfo {
  std::optional<std::string> name;
  std::optional<std::string> sub;
  std::optional<std::string> email;
  std::optional<std::string> preferred_username;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

// Each key optional (absent or null gives none); present ones must be strings.
player::Result<UserInfo> parse_userinfo(std::string_view body);

// The session record for a fresh answer received at `now`. Sums that would
// pass INT64_MAX saturate there instead of wrapping.
StoredToken to_stored(KeycloakTokenResponse response, std::int64_t now);

// Current UTC wall-clock time in whole seconds, fractions dropped.
std::int64_t now_unix_seconds();

// True when the access token has more than `min_remaining` seconds left at `now`.
bool outlives(const StoredToken& token, std::int64_t now, std::int64_t min_remaining);
// The 30-second rule: usable without a refresh.
inline bool access_token_usable(const StoredToken& token, std::int64_t now) {
  return outlives(token, now, kRefreshMarginSecs);
}

}  // namespace auth
