/*
 * Drives the request log directly, with no server: a test builds a request by hand, adds it, and
 * reads back what was stored. The first test holds the log to its two bounds, the number of
 * entries and the sum of the kept bodies; the others look at what masking leaves of headers,
 * targets and bodies. Expected masks mostly come from fingerprint() and mask_credentials()
 * themselves, so the rows pin down which text is replaced, not the digest. Entries run from oldest
 * to newest, so front() is the oldest one still kept.
 */
#include <gtest/gtest.h>

#include "credential_mask.h"
#include "request_log.h"

namespace {

using localsvc::server::RequestLog;

// The method is GET even for requests with a body, and no headers are set; a test that needs a
// Content-Type or credentials adds them to the returned request.
localsvc::server::Request request(std::string target, std::string body = {}) {
  localsvc::server::Request r;
  r.method = "GET";
  r.target = std::move(target);
  r.body = std::move(body);
  return r;
}

TEST(RequestLog, KeepsTheNewestWithinItsBounds) {
  RequestLog log(false);
  // Targets run from /n0 upwards, ten more than fit, so /n0 to /n9 must be gone and /n10 is at the
  // front.
  for (size_t i = 0; i < RequestLog::kMaxEntries + 10; ++i) log.add(request("/n" + std::to_string(i)), 0);
  ASSERT_EQ(log.entries().size(), RequestLog::kMaxEntries);
  EXPECT_EQ(log.entries().front().target, "/n10");
  // The last seq equals the number of adds, not the number of entries kept: dropping old entries
  // must not renumber the newer ones.
  EXPECT_EQ(log.entries().back().seq, RequestLog::kMaxEntries + 10);

  // Bodies: the oldest go first once their sum passes the budget.
  log.clear();
  const size_t per = RequestLog::kBodyKept;
  const size_t fit = RequestLog::kBodyBudget / per;
  // Each body is 100 bytes over the per-body limit, so it is stored cut to per bytes and fit of
  // them fill the budget. The three extra adds push out the three oldest. This expects fit to be
  // no more than kMaxEntries, or the entry bound would act first.
  for (size_t i = 0; i < fit + 3; ++i) log.add(request("/b", std::string(per + 100, 'x')), 0);
  EXPECT_EQ(log.entries().size(), fit);
  EXPECT_EQ(log.entries().front().body.size(), per);
}

TEST(RequestLog, MasksCredentialHeaders) {
  RequestLog log(false);
  auto r = request("/api/x");
  // One name is in lower case and the other in mixed case, so the header match has to ignore case.
  // Accept shows that other headers pass through unchanged and keep their position.
  r.headers = {{"authorization", "Bearer secret-token"}, {"Proxy-Authorization", "Basic dXNlcjpwdw=="},
               {"Accept", "*/*"}};
  log.add(r, 0);
  const auto& h = log.entries().front().headers;
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].second, localsvc::mask_credentials("Bearer secret-token"));
  EXPECT_EQ(h[0].second.find("secret"), std::string::npos);
  // rfind with position 0 is a prefix test: the scheme word stays readable and what follows it
  // becomes a fingerprint.
  EXPECT_EQ(h[1].second.rfind("Basic <sha256:", 0), 0u);
  EXPECT_EQ(h[2].second, "*/*");
  // Different tokens must give different masks, so that a reader of the log can still tell whether
  // two calls carried the same one.
  EXPECT_NE(localsvc::mask_credentials("Bearer a"), localsvc::mask_credentials("Bearer b"));
  // With no scheme word in front, the whole value is replaced.
  EXPECT_EQ(localsvc::mask_credentials("opaque").rfind("<sha256:", 0), 0u);
}

// Tickets, passwords and the identity server's tokens never stay in the
// log: in the query, in form bodies and in JSON bodies at any depth, each
// is its fingerprint; empty values and every other field stay as sent.
TEST(RequestLog, MasksTicketsPasswordsAndTokens) {
  using localsvc::fingerprint;
  // The first three fields are what is sent, the last two what the log must hold. An empty type
  // means that no Content-Type header is sent at all.
  struct Row {
    std::string target, type, body;
    std::string want_target, want_body;
  };
  // Names are matched after decoding but values are fingerprinted exactly as sent: tk%2Bsecret is
  // hashed with its %2B, and refresh%5Ftoken counts as refresh_token while its spelling stays in
  // the log. A plus sign decodes to a space, so refresh+token is a different name and keeps its
  // value. JSON with nothing to mask keeps even its spacing.
  const Row rows[] = {
      {"/api/WatchParty/ws?ticket=tk%2Bsecret", "", "", "/api/WatchParty/ws?ticket=" + fingerprint("tk%2Bsecret"), ""},
      {"/x?a=1&ticket=s1&b=&password=pw", "", "", "/x?a=1&ticket=" + fingerprint("s1") + "&b=&password=" + fingerprint("pw"), ""},
      {"/x?ticket=", "", "", "/x?ticket=", ""},
      {"/realms/q/token", "application/x-www-form-urlencoded",
       "client_id=desktop-player&username=demo&password=hunter2&grant_type=password", "/realms/q/token",
       "client_id=desktop-player&username=demo&password=" + fingerprint("hunter2") + "&grant_type=password"},
      {"/t", "application/x-www-form-urlencoded", "username=&password=&grant_type=password", "/t",
       "username=&password=&grant_type=password"},
      {"/j", "application/json; charset=utf-8", R"({"user":"u","auth":[{"password":"p w"}],"ticket":"t1"})", "/j",
       R"({"user":"u","auth":[{"password":")" + fingerprint("p w") + R"("}],"ticket":")" + fingerprint("t1") + R"("})"},
      {"/j", "application/json", R"({ "media_id" : 5 })", "/j", R"({ "media_id" : 5 })"},
      // The token, refresh and logout calls, their tokens in a URL and in a
      // JSON body; a name that only contains one is not a secret.
      {"/realms/q/token", "application/x-www-form-urlencoded",
       "grant_type=refresh_token&client_id=desktop-player&refresh_token=rt.1", "/realms/q/token",
       "grant_type=refresh_token&client_id=desktop-player&refresh_token=" + fingerprint("rt.1")},
      {"/realms/q/logout", "application/x-www-form-urlencoded", "client_id=desktop-player&refresh_token=rt.2",
       "/realms/q/logout", "client_id=desktop-player&refresh_token=" + fingerprint("rt.2")},
      {"/cb?access_token=at.1&id_token=it.1&state=s&refresh_token=", "", "",
       "/cb?access_token=" + fingerprint("at.1") + "&id_token=" + fingerprint("it.1") + "&state=s&refresh_token=", ""},
      {"/j", "application/json",
       R"({"access_token":"at.2","token_type":"Bearer","tokens":[{"id_token":"it.2","refresh_token":"rt.3"}]})", "/j",
       R"({"access_token":")" + fingerprint("at.2") + R"(","token_type":"Bearer","tokens":[{"id_token":")" +
           fingerprint("it.2") + R"(","refresh_token":")" + fingerprint("rt.3") + R"("}]})"},
      {"/x?my_refresh_token=kept&token=kept", "", "", "/x?my_refresh_token=kept&token=kept", ""},
      // The token call reads a form whatever the Content-Type, names decoded;
      // the routes read JSON by any type's spelling; a query's ";" separates.
      {"/p", "text/plain", "password=pw", "/p", "password=" + fingerprint("pw")},
      {"/realms/q/token", "Application/X-WWW-Form-Urlencoded", "grant_type=refresh_token&refresh_token=rt.4",
       "/realms/q/token", "grant_type=refresh_token&refresh_token=" + fingerprint("rt.4")},
      {"/realms/q/token", "text/plain", "refresh_token=rt.5&grant_type=refresh_token", "/realms/q/token",
       "refresh_token=" + fingerprint("rt.5") + "&grant_type=refresh_token"},
      {"/realms/q/token", "application/x-www-form-urlencoded", "grant_type=refresh_token&refresh%5Ftoken=rt.6",
       "/realms/q/token", "grant_type=refresh_token&refresh%5Ftoken=" + fingerprint("rt.6")},
      {"/realms/q/logout", "", "refresh+token=kept&%72efresh_token=rt.7", "/realms/q/logout",
       "refresh+token=kept&%72efresh_token=" + fingerprint("rt.7")},
      {"/j", "application/JSON", R"({"refresh_token":"rt.8"})", "/j", R"({"refresh_token":")" + fingerprint("rt.8") + R"("})"},
      {"/j", "", R"([{"ticket":"t2"}])", "/j", R"([{"ticket":")" + fingerprint("t2") + R"("}])"},
      {"/cb?access%5Ftoken=at.3&x=1", "", "", "/cb?access%5Ftoken=" + fingerprint("at.3") + "&x=1", ""},
      {"/cb?a=1;refresh_token=rt.9;b=2", "", "", "/cb?a=1;refresh_token=" + fingerprint("rt.9") + ";b=2", ""},
      {"/p", "text/plain", "plain words, no fields", "/p", "plain words, no fields"},
  };
  // A fresh log for each row makes front() the entry of that row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target + " " + row.body);
    RequestLog log(false);
    auto r = request(row.target, row.body);
    if (!row.type.empty()) r.headers = {{"Content-Type", row.type}};
    log.add(r, 0);
    const auto& e = log.entries().front();
    EXPECT_EQ(e.target, row.want_target);
    EXPECT_EQ(e.body, row.want_body);
    // The size is that of the body as received; a fingerprint usually has another length than the
    // value it replaces.
    EXPECT_EQ(e.body_bytes, row.body.size());
  }
}

}  // namespace
