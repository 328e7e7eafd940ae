/*
 * Turns an unsuccessful token-endpoint answer into a LoginError and gives that error its debug
 * text. The status is looked at first; below the 5xx range the JSON body is reduced to two
 * strings, and the wording of the description separates a blocked account from a wrong password.
 * No state is kept, and an unreadable body becomes empty strings, which leaves the decision to the
 * status.
 */
#include "auth/auth_errors.h"

#include <fmt/format.h>

#include "net_balance/verdict.h"
#include "shell/text_format.h"
#include "utils/json.h"

namespace auth {

namespace {

// Compares the underlying numbers at compile time, so reordering one enum without the other stops
// the build. A new kind is covered only once it has its own assert below.
constexpr bool same_kind(LoginErrorKind a, text::LoginKind b) {
  return static_cast<std::uint8_t>(a) == static_cast<std::uint8_t>(b);
}
static_assert(same_kind(LoginErrorKind::WrongCredentials, text::LoginKind::WrongCredentials));
static_assert(same_kind(LoginErrorKind::AccountDisabled, text::LoginKind::AccountDisabled));
static_assert(same_kind(LoginErrorKind::ServiceUnavailable, text::LoginKind::ServiceUnavailable));
static_assert(same_kind(LoginErrorKind::Network, text::LoginKind::Network));
static_assert(same_kind(LoginErrorKind::SessionExpired, text::LoginKind::SessionExpired));
static_assert(same_kind(LoginErrorKind::Other, text::LoginKind::Other));

struct ErrorBody {
  std::string error;
  std::string description;
};

// Any shape other than an object with string fields reads as both empty.
ErrorBody read_error_body(std::string_view body) {
  auto doc = player::json::parse(body);
  if (!doc.ok()) return {};
  player::json::ObjectReader r(doc.value());
  auto error = r.with_default<std::string>("error", "");
  auto description = r.with_default<std::string>("error_description", "");
  // One field of the wrong type discards the other too: a numeric error_description hides even a
  // valid "invalid_grant".
  if (!error.ok() || !description.ok()) return {};
  return {std::move(error).value(), std::move(description).value()};
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Looks for fragments of the server's English text, so "Account disabled" matches after lowering.
// Any other wording makes the caller report wrong credentials.
bool names_account_state(std::string_view description) {
  const std::string lower = ascii_lower(description);
  return lower.find("disabled") != std::string::npos || lower.find("locked") != std::string::npos ||
         lower.find("not enabled") != std::string::npos;
}

}  // namespace

std::string_view kind_name(LoginErrorKind kind) {
  switch (kind) {
    case LoginErrorKind::WrongCredentials: return "WrongCredentials";
    case LoginErrorKind::AccountDisabled: return "AccountDisabled";
    case LoginErrorKind::ServiceUnavailable: return "ServiceUnavailable";
    case LoginErrorKind::Network: return "Network";
    case LoginErrorKind::SessionExpired: return "SessionExpired";
    case LoginErrorKind::Other: break;
  }
  return "Other";
}

std::string LoginError::debug() const {
  return fmt::format("LoginError {{ kind: {}, description: {} }}", kind_name(kind),
                     player::json::debug_quote(description));
}

LoginError classify_keycloak_error(std::uint16_t status, std::string_view body) {
  // Decided before the body is parsed, so the raw text of a non-JSON error page is kept: 503 with
  // body "down" gives "HTTP 503 Service Unavailable: down".
  if (status >= 500 && status <= 599) {
    return {LoginErrorKind::ServiceUnavailable,
            fmt::format("HTTP {}: {}", player::net_balance::status_text(status), body)};
  }
  ErrorBody parsed = read_error_body(body);
  LoginErrorKind kind = LoginErrorKind::Other;
  // Without an error code only 401 means refused credentials; an empty 400 stays Other. A code
  // other than invalid_grant also stays Other, even with 401.
  if (parsed.error.empty()) {
    kind = status == 401 ? LoginErrorKind::WrongCredentials : LoginErrorKind::Other;
  } else if (parsed.error == "invalid_grant") {
    kind = names_account_state(parsed.description) ? LoginErrorKind::AccountDisabled
                                                   : LoginErrorKind::WrongCredentials;
  }
  return {kind, std::move(parsed.description)};
}

}  // namespace auth
