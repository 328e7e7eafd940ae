// Errors of the sign-in client and the reading of the identity server's
// error answers.
//
// Pure values and functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace auth {

// Values convert one for one to text::LoginKind (checked in the .cpp).
enum class LoginErrorKind : std::uint8_t {
  WrongCredentials,    // user name or password refused
  AccountDisabled,     // disabled, locked or not yet enabled
  ServiceUnavailable,  // identity server answered 5xx
  Network,             // not sent, or no answer
  SessionExpired,      // no stored session, or the refresh token was refused
  Other,
};

// "WrongCredentials", "AccountDisabled", ...
std::string_view kind_name(LoginErrorKind kind);

struct LoginError {
  LoginErrorKind kind = LoginErrorKind::Other;
  std::string description;  // the server's "error_description" or our own text; may be empty

  // Display form: the description alone.
  const std::string& display() const { return description; }
  // LoginError { kind: Network, description: "..." }
  std::string debug() const;
  // Into the general error type; its message is the description.
  // The kind does not survive: player::Error carries texts only.
  player::Error to_error() const { return player::Error(description); }

  friend bool operator==(const LoginError&, const LoginError&) = default;
};

// An unsuccessful token-endpoint answer as a LoginError; never fails.
// A body that is not an object with string "error"/"error_description"
// counts as both empty.
LoginError classify_keycloak_error(std::uint16_t status, std::string_view body);

}  // namespace auth
