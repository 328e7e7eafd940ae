// Role claims of an access token, read without verifying the token.
//
// Used where a role only widens what the local program allows (a second
// instance for "admin"); never for anything the service must trust.
// Pure functions, any thread.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

namespace auth {

// True when the token's payload (the part after the first ".", up to the
// next one) is unpadded base64url JSON whose "roles", "/realm_access/roles"
// or any "resource_access/<client>/roles" array holds a string equal to one
// of `wanted`, ignoring ASCII case. Malformed tokens carry no role; an empty
// `wanted` is always false.
bool token_has_role(std::string_view access_token, std::span<const std::string_view> wanted);
inline bool token_has_role(std::string_view access_token, std::initializer_list<std::string_view> wanted) {
  return token_has_role(access_token, std::span<const std::string_view>(wanted.begin(), wanted.size()));
}

}  // namespace auth
