/*
 * Checks how an HTTP status and body become a LoginError, and how that error is then turned into
 * display text, debug text, a general error and the sentence a user reads. The classifier takes
 * only a status and a body, so the answers are written out in a table and no server is needed.
 * Both tables run in a loop under a scoped trace, which names the failing row.
 */
#include "auth/auth_errors.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/text_format.h"

namespace auth {
namespace {

using K = LoginErrorKind;

// The name only feeds the trace. The description is compared whole, so an empty string means the
// error must carry no text.
struct ClassifyCase {
  const char* name;
  std::uint16_t status;
  std::string body;
  K kind;
  std::string description;
};

TEST(ClassifyKeycloakError, Table) {
  // Used both as the body and inside the expected description, so a 5xx body has to come through
  // uncut after its status line.
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  // A 5xx status wins over a readable body. Below that, a 401 without a usable code means wrong
  // credentials and a 400 means Other. With invalid_grant the description decides: LOCKED or Not
  // Enabled counts in any letter case, but the code itself must match exactly, so INVALID_GRANT
  // with "locked" stays Other. A repeated key spoils the whole body, even when both values agree.
  const ClassifyCase cases[] = {
      {"401 empty body", 401, "", K::WrongCredentials, ""},
      {"400 empty body", 400, "", K::Other, ""},
      {"400 not json", 400, "<html>oops</html>", K::Other, ""},
      {"401 not json", 401, "<html>oops</html>", K::WrongCredentials, ""},
      {"invalid_grant plain", 400, R"({"error":"invalid_grant","error_description":"Invalid user credentials"})",
       K::WrongCredentials, "Invalid user credentials"},
      {"invalid_grant locked, case kept", 400,
       R"({"error":"invalid_grant","error_description":"Account temporarily LOCKED"})", K::AccountDisabled,
       "Account temporarily LOCKED"},
      {"invalid_grant disabled", 400, R"({"error":"invalid_grant","error_description":"Account disabled"})",
       K::AccountDisabled, "Account disabled"},
      {"invalid_grant not enabled", 401,
       R"({"error":"invalid_grant","error_description":"Account is Not Enabled yet"})", K::AccountDisabled,
       "Account is Not Enabled yet"},
      {"code in capitals", 400, R"({"error":"INVALID_GRANT","error_description":"locked"})", K::Other, "locked"},
      {"429 invalid_grant no description", 429, R"({"error":"invalid_grant"})", K::WrongCredentials, ""},
      {"other code", 401, R"({"error":"unauthorized_client","error_description":"Bad client"})", K::Other,
       "Bad client"},
      {"empty error code on 401 keeps description", 401, R"({"error":"","error_description":"x"})",
       K::WrongCredentials, "x"},
      {"wrong field type", 400, R"({"error":7,"error_description":"locked"})", K::Other, ""},
      {"array body", 401, R"([1,2])", K::WrongCredentials, ""},
      {"duplicate key", 400, R"({"error":"invalid_grant","error":"invalid_grant"})", K::Other, ""},
      {"502 html", 502, html, K::ServiceUnavailable, "HTTP 502 Bad Gateway: " + html},
      {"503 json still 5xx", 503, R"({"error":"invalid_grant"})", K::ServiceUnavailable,
       R"(HTTP 503 Service Unavailable: {"error":"invalid_grant"})"},
      {"500 empty", 500, "", K::ServiceUnavailable, "HTTP 500 Internal Server Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginError e = classify_keycloak_error(c.status, c.body);
    // Comparing names instead of enum values makes a failure print the kind in words.
    EXPECT_EQ(kind_name(e.kind), kind_name(c.kind));
    EXPECT_EQ(e.description, c.description);
  }
}

TEST(LoginErrorForms, DisplayDebugAndGeneralError) {
  LoginError e{K::SessionExpired, "no valid session"};
  EXPECT_EQ(e.display(), "no valid session");
  EXPECT_EQ(e.debug(), R"(LoginError { kind: SessionExpired, description: "no valid session" })");
  EXPECT_EQ(e.to_error().what(), "no valid session");
  EXPECT_EQ(LoginError{}.display(), "");
  // The expected text is a raw string, so the quotes and the newline must appear as backslash
  // escapes, keeping the debug form on one line.
  EXPECT_EQ((LoginError{K::Other, "a \"b\"\n"}).debug(), R"(LoginError { kind: Other, description: "a \"b\"\n" })");
}

TEST(LoginErrorForms, UserTextsInBothLanguages) {
  struct Case {
    K kind;
    const char* en;
    const char* cs;
  };
  const Case cases[] = {
      {K::WrongCredentials, "Wrong username or password", "Nesprávné jméno nebo heslo"},
      {K::AccountDisabled, "Account is disabled (locked)", "Účet je zablokovaný (locked)"},
      {K::ServiceUnavailable, "Sign-in service is unavailable — try again shortly",
       "Přihlašovací server je nedostupný — zkuste to za chvíli"},
      {K::Network, "Can't connect — check your internet connection",
       "Nelze se připojit — zkontrolujte připojení k internetu"},
      {K::SessionExpired, "Your session has expired — enter your password again",
       "Přihlášení vypršelo — zadejte znovu heslo"},
      {K::Other, "Sign-in failed: locked", "Přihlášení se nezdařilo: locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.kind)));
    // Every row gets the same description, so the table shows which sentences quote it:
    // AccountDisabled and Other do, the remaining four drop it.
    LoginError e{c.kind, "locked"};
    // The flag picks the language: false gives English, true gives Czech.
    EXPECT_EQ(text::login_error_message(e, false), c.en);
    EXPECT_EQ(text::login_error_message(e, true), c.cs);
  }
}

}  // namespace
}  // namespace auth
