// A stand-in for the identity server's realm "quellmont": the token endpoint
// (password and refresh grants), logout (revokes a refresh token) and
// user-info under "/realms/quellmont/protocol/openid-connect/", and the
// password-reset page.
//
// Refresh tokens rotate: each refresh hands out a new pair and the old
// refresh token is refused afterwards ("invalid_grant"). Access tokens are
// JWTs signed HS256 with a key made at start-up; their payload carries the
// account's roles under "roles", "realm_access.roles" and
// "resource_access.<client>.roles". Accounts (user name = password):
//   demo       the account scripts/run signs in with; realm role "user", client role "anime"
//   admin      top-level role "admin"
//   eva, jan   plain users (realm role "user"), the watch party's two people
//   disabled, locked, unverified   refused with the account words of each state
// Clients other than "desktop-player" are refused with "invalid_client".
// Outages (HTML 502, 429 with Retry-After, 503, delays) come from faults.
//
// With a state folder the sessions outlive a restart: a client that stored
// its tokens resumes against the next run (scripts/run twice). A file that
// cannot be read is reported and ignored: the service starts with none.
//
// State lives on the service's io thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "router.h"

namespace localsvc::server {

struct IdentityOptions {
  int64_t access_lifetime = 300;    // seconds
  int64_t refresh_lifetime = 1800;  // seconds; 0: never expires
  // Non-empty: the sessions issued are kept in "sessions.json" in this
  // folder (mode 0600, tokens only as SHA-256 digests) and a restart
  // resumes them; empty: in memory only.
  std::string state_dir;
};

// The account an access token was issued to, while the token is valid;
// none for any other text. Other areas use it to know the caller.
using TokenOwner = std::function<std::optional<std::string>(std::string_view access_token)>;

TokenOwner register_identity_routes(Router& router, IdentityOptions options);

}  // namespace localsvc::server
