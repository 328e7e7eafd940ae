// The sign-in client against the local identity server over TLS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_facade.h"
#include "auth/auth_client.h"
#include "auth/sign_in_flow.h"
#include "auth/token_roles.h"
#include "net/http_error.h"
#include "net/virtual_clock.h"
#include "shell/text_format.h"
#include "support/clients.h"
#include "support/log_capture.h"
#include "tools/local-service/credential_mask.h"
#include "tools/local-service/testing/service_suite.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using auth::AuthClient;
using auth::LoginErrorKind;
using player::rt::Task;

namespace {

// Used both to read the service's request log and to plant faults, so a test counts requests at
// the same path its fault applies to.
constexpr const char* kTokenPath = "/realms/quellmont/protocol/openid-connect/token";
constexpr const char* kLogoutPath = "/realms/quellmont/protocol/openid-connect/logout";

// Joins a real AuthClient and Api to the local service. Both work on the one AppState the fixture
// holds, so a test can plant or remove a token there and the client's next call meets it.
// Coroutines advance only while the test drives io: run() takes one to its end, while tests that
// must look in the middle spawn it and step with run_one. What the client saves and logs is
// captured, not written to a real profile.
class AuthClientE2e : public localsvc::testing::ServiceSuite<AuthClientE2e> {
 protected:
  static void SetUpTestSuite() { start_service(localsvc::testing::catalogue_service()); }
  void SetUp() override {
    // This override hides the base class's SetUp, which therefore has to be called by name. The
    // client id variable goes next, because a value inherited from the shell would change the
    // request bodies that the tests compare in full.
    ServiceSuite::SetUp();
    ::unsetenv("QUELLMONT_CLIENT_ID");
    state = std::make_shared<player::rt::AsyncLocked<AppState>>();
    auto b = http::build_balancer(net);
    ASSERT_TRUE(b.ok());
    auth::AuthConfig c = test_support::auth_config(*svc);
    // The skew moves the client's clock and not the server's, so a token can be made to look old
    // without waiting.
    c.unix_now = [this] { return auth::now_unix_seconds() + skew.load(); };
    // Stands in for writing the state file. The save is counted and recorded before a planted
    // failure is returned, so a failed save shows up in the records too. It takes mu, hence a test
    // must let go of mu before it drives the client, or the save would wait for ever.
    c.save_state = [this](const AppState& s) {
      std::lock_guard lock(mu);
      ++saves;
      state_files.push_back(storage::serialize_state(s));
      saved.push_back(s);
      if (save_failure) return player::Status(player::Err(*save_failure));
      return player::ok_status();
    };
    // The client is given the balancer first, since the next line moves it out of b.
    client = AuthClient::create(b.value(), state, std::move(c));
    api = std::make_shared<Api>(ApiClient::create(std::move(b).value(), client, state, test_support::api_config(*svc)));
    log.emplace();
  }
  void TearDown() override { log.reset(); }

  std::vector<localsvc::LoggedRequest> requests(std::string_view path) { return localsvc::testing::logged_at(*svc, path); }
  template <class T>
  T run(Task<T> t) {
    return run_task(io, std::move(t));
  }
  // run() hands back a value, so a task without one is wrapped in a task that returns true. The
  // inner task is passed as a parameter, which keeps it in the wrapper's own frame until it is
  // done.
  void run_void(Task<void> t) {
    auto wrap = [](Task<void> t) -> Task<bool> {
      co_await std::move(t);
      co_return true;
    };
    run(wrap(std::move(t)));
  }
  // Takes the lock without waiting and copies the state out. Call it when no coroutine holds the
  // lock, as between two runs, because the result of try_lock is used unchecked.
  AppState snapshot() { return state->try_lock()->get(); }
  auth::LoginResult<player::Unit> login(std::string u, std::string p) { return run(client->login(std::move(u), std::move(p))); }
  std::string text_of(const auth::LoginError& e) { return text::login_error_message(e, false); }

  // Declared first and so destroyed last: the network scope runs on its executor, and the client
  // and Api below are built on that scope.
  asio::io_context io;
  player::net::NetScope net_scope{io.get_executor()};
  const player::net::NetContextPtr& net = net_scope.context();
  std::atomic<std::int64_t> skew{0};
  std::shared_ptr<player::rt::AsyncLocked<AppState>> state;
  std::shared_ptr<AuthClient> client;
  std::shared_ptr<Api> api;
  std::mutex mu;
  int saves = 0;                         // mu
  std::vector<std::string> state_files;  // mu
  std::vector<AppState> saved;           // mu: every saved state, keyring fields included
  std::optional<player::Error> save_failure;  // mu: what saves fail with
  std::optional<player::testing::LogCapture> log;
};

// One session from start to end, since each step needs the tokens of the one before. s keeps the
// first pair and r the pair after the refresh, so that the last step can search the log and the
// state files for both.
TEST_F(AuthClientE2e, SignInResumeAndSignOut) {
  auto in = login("demo", "demo");
  ASSERT_TRUE(in.ok()) << in.error().debug();
  AppState s = snapshot();
  ASSERT_TRUE(s.token);
  EXPECT_EQ(s.username, "demo");
  // The access token lives 300 s, so asking for more than 250 leaves 50 s of room for a slow run.
  EXPECT_GT(s.token->access_expires_at, auth::now_unix_seconds() + 250);
  EXPECT_TRUE(auth::token_has_role(s.token->access_token, {"anime"}));
  EXPECT_TRUE(auth::token_has_role(s.token->access_token, {"USER"}));  // realm_access
  EXPECT_FALSE(auth::token_has_role(s.token->access_token, {"admin"}));
  // Token and user name go out in one save, not one each.
  EXPECT_EQ(saves, 1);
  auto grants = requests(kTokenPath);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].method, "POST");
  // The service logs a fingerprint in place of the password, so the expected body is built with
  // the same function. The whole string is compared, which also fixes the order of the fields.
  EXPECT_EQ(grants[0].body, "client_id=desktop-player&username=demo&password=" + localsvc::fingerprint("demo") +
                                "&scope=openid+profile+email+offline_access&grant_type=password");
  EXPECT_EQ(grants[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The client names itself by client_id in the form body, so the grant needs no Authorization
  // header.
  EXPECT_FALSE(grants[0].header("Authorization"));
  EXPECT_FALSE(grants[0].header("X-Device-Id"));

  // A valid token is handed out without a request.
  auto tok = run(client->ensure_token());
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(*tok, s.token->access_token);
  auto info = run(client->userinfo());
  ASSERT_TRUE(info.ok()) << info.error().full();
  EXPECT_EQ(info->preferred_username, "demo");

  // Resume refreshes whatever the lifetime left; the refresh token rotates.
  ASSERT_TRUE(svc->clear_requests().ok());
  auto resumed = run(client->resume());
  ASSERT_TRUE(resumed.ok()) << resumed.error().debug();
  AppState r = snapshot();
  ASSERT_TRUE(r.token);
  // The new refresh token has to replace the old one in the state, as the sign-out below must
  // revoke the pair now in use.
  EXPECT_NE(r.token->refresh_token, s.token->refresh_token);
  grants = requests(kTokenPath);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].body, "refresh_token=" + localsvc::fingerprint(s.token->refresh_token) + "&client_id=desktop-player&grant_type=refresh_token");

  auto out = run(client->logout());
  ASSERT_TRUE(out.ok());
  AppState o = snapshot();
  EXPECT_FALSE(o.token);
  EXPECT_FALSE(o.username);
  // The owed token has already left the queue, because the server answered the revocation before
  // logout returned.
  EXPECT_TRUE(o.pending_revoke.empty());
  auto revokes = requests(kLogoutPath);
  ASSERT_EQ(revokes.size(), 1u);
  // Built from r, not s: the rotated token is the one sent.
  EXPECT_EQ(revokes[0].body, "client_id=desktop-player&refresh_token=" + localsvc::fingerprint(r.token->refresh_token));
  // Revoked at the server: the token is refused now.
  state->try_lock()->get().token = r.token;
  // The revoked pair was put back by hand, so resume has something to send. The server's refusal
  // ends the session and clears the token again.
  auto again = run(client->resume());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, LoginErrorKind::SessionExpired);
  EXPECT_FALSE(snapshot().token);

  // No secret in a log line or in the state file.
  std::lock_guard lock(mu);
  // The password is searched for with its field name, because the bare word "demo" is also the
  // user name and may rightly appear.
  for (const std::string& secret : {std::string("password=demo"), s.token->access_token, s.token->refresh_token,
                                    r.token->access_token, r.token->refresh_token}) {
    EXPECT_EQ(log->text().find(secret), std::string::npos) << secret;
    for (const auto& f : state_files) EXPECT_EQ(f.find(secret), std::string::npos);
  }
}

TEST_F(AuthClientE2e, AFailedSaveOfTheNewSessionNamesItsCause) {
  {
    std::lock_guard lock(mu);
    // A cause with one layer of context around it, so that the two forms checked below, one line
    // for the user and several for the log, can be told apart.
    save_failure = player::Error("No space left on device").context("writing /home/u/.config/quellmont-desktop/state.json");
  }
  // The server grants this sign-in. What fails is the save after it, and that alone must make the
  // whole sign-in fail.
  auto r = login("demo", "demo");
  ASSERT_FALSE(r.ok());
  // The outermost context comes first and the root cause last, joined by colons. The "saving
  // session" layer is added by the client, as the planted error does not hold it.
  EXPECT_EQ(text_of(r.error()),
            "Sign-in failed: saving session: writing /home/u/.config/quellmont-desktop/state.json: No space left on device");
  std::lock_guard lock(mu);
  EXPECT_NE(log->text().find("saving session: writing /home/u/.config/quellmont-desktop/state.json\n\nCaused by:\n"
                          "    No space left on device"),
            std::string::npos)
      << log->text();
}

// Signing out must not wait on the identity server: the session is gone from
// the saved state, and its refresh token owed, before the revocation is sent.
TEST_F(AuthClientE2e, SignOutSavesBeforeTheRevocationAnswers) {
  ASSERT_TRUE(login("demo", "demo").ok());
  const std::string refresh = snapshot().token->refresh_token;
  {
    std::lock_guard lock(mu);
    // Drops the save made by the sign-in, so that saved[0] is the first one made by the sign-out.
    saved.clear();
  }
  // Holding the answer back for 1.5 s opens a wide gap between the save and the end of the
  // revocation. A client that waited for the answer first would finish with outcome set and fail
  // the check below.
  ASSERT_TRUE(svc->set_fault(kLogoutPath, {.delay_ms = 1500, .times = 1}).ok());
  std::optional<player::Status> outcome;
  // Spawned instead of passed to run(), which would come back only after the sign-out had ended,
  // too late to see its first save.
  asio::co_spawn(io, [&]() -> Task<void> { outcome.emplace(co_await client->logout()); }, asio::detached);
  // An io_context that ran out of work stays stopped, and run_one would then return at once
  // without doing anything, leaving the loops below spinning.
  io.restart();
  auto saves_so_far = [&] {
    std::lock_guard lock(mu);
    return saved.size();
  };
  while (saves_so_far() == 0 && !outcome) io.run_one();
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(saved.empty());
    EXPECT_FALSE(outcome) << "the first save came only after the revocation";
    EXPECT_FALSE(saved[0].token);
    EXPECT_FALSE(saved[0].username);
    // With the token recorded as owed in the same save that drops the session, a program that
    // ended at this point could still revoke it at its next start.
    EXPECT_EQ(saved[0].pending_revoke, std::vector<std::string>{refresh});
  }
  // Then the queue is flushed: revoked, removed, saved again.
  while (!outcome) io.run_one();
  EXPECT_TRUE(outcome->ok());
  EXPECT_TRUE(snapshot().pending_revoke.empty());
  ASSERT_EQ(requests(kLogoutPath).size(), 1u);
  EXPECT_EQ(requests(kLogoutPath)[0].body, "client_id=desktop-player&refresh_token=" + localsvc::fingerprint(refresh));
  std::lock_guard lock(mu);
  // Two saves in order: the first with the token owed, the second with the queue empty.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_TRUE(saved[1].pending_revoke.empty());
}

TEST_F(AuthClientE2e, TenConcurrentCallersOnAStaleTokenRefreshOnce) {
  ASSERT_TRUE(login("demo", "demo").ok());
  const std::string old = snapshot().token->access_token;
  // The token was issued for 300 s, and moving the clock on by 270 leaves 300 - 270 = 30. The
  // refresh that follows shows that the limit itself already counts as stale.
  skew = 300 - 30;  // exactly 30 s left: stale
  ASSERT_TRUE(svc->clear_requests().ok());
  ASSERT_TRUE(svc->set_fault(kTokenPath, {.delay_ms = 200}).ok());  // let them all queue
  std::vector<std::string> got;
  int done = 0;
  for (int i = 0; i < 10; ++i) {
    // The lambda refers to got and done on the test's stack, so the test may not go on before the
    // tenth caller has finished. The handlers run on the thread that steps io, so neither needs a
    // lock.
    asio::co_spawn(io, [&]() -> Task<void> {
      auto t = co_await client->ensure_token();
      // An error is kept as text, so a failed caller shows up as a mismatch with the fresh token
      // instead of being lost.
      got.push_back(t.ok() ? *t : "error: " + t.error().full());
      ++done;
    }, asio::detached);
  }
  io.restart();
  while (done < 10) io.run_one();
  // One caller sends the refresh. The other nine wait for it and take the token it stored, which
  // matters because the refresh token rotates and a second exchange would send one already used.
  ASSERT_EQ(requests(kTokenPath).size(), 1u);
  const std::string fresh = snapshot().token->access_token;
  EXPECT_NE(fresh, old);
  for (const auto& g : got) EXPECT_EQ(g, fresh);

  skew = 300 - 31;  // 31 s left on the new token: no request
  ASSERT_TRUE(run(client->ensure_token()).ok());
  EXPECT_EQ(requests(kTokenPath).size(), 1u);
}

TEST_F(AuthClientE2e, RefusalsAndOutagesOfASignIn) {
  struct Case {
    const char* name;
    std::string user, pass;
    // Left empty, the service judges the user name and password itself.
    std::optional<localsvc::Fault> fault;
    LoginErrorKind kind;
    std::string text;  // exact, or a prefix when it ends in "*"
  };
  // The first four cases are refusals by the service's own accounts, the rest replace the token
  // endpoint's answer. Statuses that may pass (408, 429, 502, 503) read as an unavailable service
  // and a dropped connection as a network problem. A 200 with an unusable body, whether it lacks
  // the refresh token, is not JSON or repeats a key, is an answer that could not be read.
  const Case cases[] = {
      {"wrong password", "demo", "nope", {}, LoginErrorKind::WrongCredentials, "Wrong username or password"},
      {"disabled", "disabled", "disabled", {}, LoginErrorKind::AccountDisabled, "Account is disabled (Account disabled)"},
      {"locked", "locked", "locked", {}, LoginErrorKind::AccountDisabled, "Account is disabled (Account is temporarily locked)"},
      {"not enabled", "unverified", "unverified", {}, LoginErrorKind::AccountDisabled,
       "Account is disabled (Account is not enabled)"},
      {"html 502", "demo", "demo", localsvc::Fault{.status = 502, .body = "<html><body>Bad Gateway</body></html>"},
       LoginErrorKind::ServiceUnavailable, "Sign-in service is unavailable — try again shortly"},
      {"503", "demo", "demo", localsvc::Fault{.status = 503}, LoginErrorKind::ServiceUnavailable,
       "Sign-in service is unavailable — try again shortly"},
      {"429", "demo", "demo", localsvc::Fault{.status = 429, .retry_after = "30"}, LoginErrorKind::ServiceUnavailable,
       "Sign-in service is unavailable — try again shortly"},
      {"408", "demo", "demo", localsvc::Fault{.status = 408}, LoginErrorKind::ServiceUnavailable,
       "Sign-in service is unavailable — try again shortly"},
      {"no answer", "demo", "demo", localsvc::Fault{.drop = true}, LoginErrorKind::Network,
       "Can't connect — check your internet connection"},
      {"no refresh token", "demo", "demo",
       localsvc::Fault{.status = 200, .body = R"({"access_token":"a","expires_in":60,"refresh_expires_in":0})"},
       LoginErrorKind::Other, "Sign-in failed: the sign-in service's answer could not be read"},
      {"not json", "demo", "demo", localsvc::Fault{.status = 200, .body = "<html>"}, LoginErrorKind::Other,
       "Sign-in failed: the sign-in service's answer could not be read"},
      {"duplicate key", "demo", "demo",
       localsvc::Fault{.status = 200,
                       .body = R"({"access_token":"a","access_token":"b","expires_in":60,"refresh_token":"r","refresh_expires_in":0})"},
       LoginErrorKind::Other, "Sign-in failed: the sign-in service's answer could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fault set without a count stays in force, so the one from the previous case has to go
    // before this case begins.
    ASSERT_TRUE(svc->clear_faults().ok());
    if (c.fault) {
      ASSERT_TRUE(svc->set_fault(kTokenPath, *c.fault).ok());
    }
    auto r = login(c.user, c.pass);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().debug();
    const std::string t = text_of(r.error());
    if (c.text.ends_with('*'))
      EXPECT_TRUE(t.starts_with(c.text.substr(0, c.text.size() - 1))) << t;
    else
      EXPECT_EQ(t, c.text);
    // Holds for the 200 answers too: an access token without its refresh token is not stored.
    EXPECT_FALSE(snapshot().token);
  }
  // Top-level roles of another account.
  ASSERT_TRUE(svc->clear_faults().ok());
  ASSERT_TRUE(login("admin", "admin").ok());
  EXPECT_TRUE(auth::token_has_role(snapshot().token->access_token, {"admin"}));
  state->try_lock()->get().token.reset();
  // Another client id is refused by the server.
  ASSERT_TRUE(svc->clear_faults().ok());
  ::setenv("QUELLMONT_CLIENT_ID", "", 1);
  // The client was created in SetUp without the variable, yet its request carries the empty id, so
  // the variable is read when the request is made. It is unset again before the first assertion
  // that could leave the test, so that later tests do not inherit it.
  auto r = login("demo", "demo");
  ::unsetenv("QUELLMONT_CLIENT_ID");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text_of(r.error()), "Sign-in failed: Invalid client or Invalid client credentials");
  // The log still holds the requests of the cases above, hence the last entry.
  EXPECT_TRUE(requests(kTokenPath).back().body.starts_with("client_id=&username=demo"));
}

TEST_F(AuthClientE2e, RefreshFailuresKeepOrEndTheSession) {
  struct Case {
    const char* name;
    localsvc::Fault fault;
    LoginErrorKind kind;
    // Whether the stored token is still there after the failed refresh.
    bool kept;
  };
  // An outage says nothing about the session, so the token stays for another try. A refusal by the
  // server, 400 or 401 with an OAuth error, ends it. For invalid_grant the description decides the
  // kind: "Account disabled" gives AccountDisabled, "Token is not active" gives SessionExpired.
  const Case cases[] = {
      {"503", {.status = 503}, LoginErrorKind::ServiceUnavailable, true},
      {"408 passes", {.status = 408}, LoginErrorKind::ServiceUnavailable, true},
      {"429 passes", {.status = 429, .retry_after = "5"}, LoginErrorKind::ServiceUnavailable, true},
      {"no answer", {.drop = true}, LoginErrorKind::Network, true},
      {"invalid_grant", {.status = 400, .body = R"({"error":"invalid_grant","error_description":"Token is not active"})"},
       LoginErrorKind::SessionExpired, false},
      {"disabled", {.status = 400, .body = R"({"error":"invalid_grant","error_description":"Account disabled"})"},
       LoginErrorKind::AccountDisabled, false},
      {"invalid_client", {.status = 401, .body = R"({"error":"invalid_client","error_description":"Invalid client"})"},
       LoginErrorKind::SessionExpired, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc->clear_faults().ok());
    // A new session for each case, as the one before may have ended it. The fault is set after
    // this line because sign-in and refresh share the token path.
    ASSERT_TRUE(login("demo", "demo").ok());
    ASSERT_TRUE(svc->set_fault(kTokenPath, c.fault).ok());
    auto r = run(client->resume());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind) << r.error().debug();
    EXPECT_EQ(snapshot().token.has_value(), c.kept);
  }
  // Without a session nothing is sent.
  ASSERT_TRUE(svc->clear_faults().ok());
  ASSERT_TRUE(svc->clear_requests().ok());
  state->try_lock()->get().token.reset();
  // The missing token is noticed before anything is sent, so this is a plain error and not a
  // server's refusal.
  auto t = run(client->ensure_token());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().what(), "no valid session");
  EXPECT_TRUE(requests(kTokenPath).empty());
}

// A server that answers a trickle (2 bytes a second) never goes idle long
// enough for the client's read limit: the limit on the whole request ends
// each identity request instead. Sign-in and refresh then say the service is
// unavailable and keep the session as it was; user info fails; a revocation
// stays owed.
TEST_F(AuthClientE2e, ATricklingIdentityServerEndsEachRequestAtItsLimit) {
  auto b = http::build_balancer(net);
  ASSERT_TRUE(b.ok());
  // A second client on the fixture's state, so snapshot() shows what it does. With a limit of 2 s
  // and 2 bytes a second, about 4 bytes of an answer arrive before the request is cut off.
  auth::AuthConfig c = test_support::auth_config(*svc);
  c.request_limit = 2s;
  auto slow = AuthClient::create(std::move(b).value(), state, std::move(c));
  const localsvc::Fault trickle{.trickle_bps = 2};

  ASSERT_TRUE(svc->set_fault(kTokenPath, trickle).ok());
  auto in = run(slow->login("demo", "demo"));
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().kind, LoginErrorKind::ServiceUnavailable) << in.error().debug();
  EXPECT_EQ(text_of(in.error()), "Sign-in service is unavailable — try again shortly");
  EXPECT_FALSE(snapshot().token);

  ASSERT_TRUE(svc->clear_faults().ok());
  // Signs in at full speed first, so that the slow refresh has a session it could lose.
  ASSERT_TRUE(run(slow->login("demo", "demo")).ok());
  const StoredToken before = *snapshot().token;
  ASSERT_TRUE(svc->set_fault(kTokenPath, trickle).ok());
  auto resumed = run(slow->resume());
  ASSERT_FALSE(resumed.ok());
  EXPECT_EQ(resumed.error().kind, LoginErrorKind::ServiceUnavailable) << resumed.error().debug();
  ASSERT_TRUE(snapshot().token);
  // The same refresh token as before: an exchange that was cut off must not touch the stored pair.
  EXPECT_EQ(snapshot().token->refresh_token, before.refresh_token);

  ASSERT_TRUE(svc->set_fault("/realms/quellmont/protocol/openid-connect/userinfo", trickle).ok());
  // The token path is still trickling here. The stored access token is fresh, so user info goes
  // out without a refresh and meets its own fault.
  auto info = run(slow->userinfo());
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(info.error().full().starts_with("userinfo request failed")) << info.error().full();

  ASSERT_TRUE(svc->set_fault(kLogoutPath, trickle).ok());
  // True means the token is still owed and belongs in the queue.
  EXPECT_TRUE(run(slow->revoke(before.refresh_token)));  // to be tried again later
}

TEST_F(AuthClientE2e, LateSignInAnswerAfterSignOutDoesNotSignBackIn) {
  // The times form the test: the grant is answered after 600 ms and the sign-out starts at 150 ms,
  // when the request is under way and the answer is still some 450 ms off.
  ASSERT_TRUE(svc->set_fault(kTokenPath, {.delay_ms = 600, .times = 1}).ok());
  std::optional<auth::LoginResult<player::Unit>> outcome;
  asio::co_spawn(io, [&]() -> Task<void> { outcome.emplace(co_await client->login("demo", "demo")); }, asio::detached);
  io.restart();
  // The sign-out runs while the grant's answer is held back.
  asio::steady_timer wait(io, 150ms);
  bool waited = false;
  wait.async_wait([&](auto) { waited = true; });
  while (!waited) io.run_one();
  // No token is stored yet, so this sign-out has nothing of its own to revoke. The single logout
  // request counted below therefore belongs to the pair that came late.
  ASSERT_TRUE(run(client->logout()).ok());
  while (!outcome) io.run_one();
  // The server did grant the sign-in, but the caller is told it failed, since its result was
  // thrown away.
  ASSERT_FALSE(outcome->ok());
  EXPECT_FALSE(snapshot().token);
  EXPECT_FALSE(snapshot().username);
  // The late pair was revoked, not kept.
  EXPECT_EQ(requests(kLogoutPath).size(), 1u);
  EXPECT_TRUE(snapshot().pending_revoke.empty());
}

TEST_F(AuthClientE2e, RevocationQueueFlush) {
  // Three real refresh tokens, queued.
  std::vector<std::string> live;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(login("demo", "demo").ok());
    live.push_back(snapshot().token->refresh_token);
    // Taken out of the state directly instead of by logout, which would revoke the token at the
    // server and leave nothing live to queue.
    state->try_lock()->get().token.reset();
  }
  ASSERT_TRUE(svc->clear_requests().ok());
  // Forgets the saves made by the three sign-ins.
  saves = 0;
  // Nothing queued: nothing sent, nothing saved.
  run_void(client->flush_pending_revokes());
  EXPECT_TRUE(requests(kLogoutPath).empty());
  EXPECT_EQ(saves, 0);

  // 503 for the first, "unknown" (400) for a bogus one, 204 for the rest.
  state->try_lock()->get().pending_revoke = {live[0], "bogus", live[1]};
  // The fault is used up by the first request, for live[0]. The bogus token and live[1] then get
  // the server's own answers.
  ASSERT_TRUE(svc->set_fault(kLogoutPath, {.status = 503, .times = 1}).ok());
  run_void(client->flush_pending_revokes());
  // A token leaves the queue when it is revoked or when the server does not know it, as there is
  // nothing left to revoke. The 503 keeps live[0], and it does not stop the pass: all three
  // requests are sent.
  EXPECT_EQ(snapshot().pending_revoke, std::vector<std::string>{live[0]});
  // One save for the whole pass, not one for each token.
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(requests(kLogoutPath).size(), 3u);

  // Answers that pass keep the token queued; nothing changed, nothing saved.
  for (unsigned status : {401u, 408u, 429u, 502u}) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(svc->set_fault(kLogoutPath, {.status = status}).ok());
    run_void(client->flush_pending_revokes());
    EXPECT_EQ(snapshot().pending_revoke, std::vector<std::string>{live[0]});
    EXPECT_EQ(saves, 1);
  }

  // A sign-out without a connection queues the token once.
  ASSERT_TRUE(svc->set_fault(kLogoutPath, {.drop = true}).ok());
  // A made-up access token and zero expiry times will do, because signing out needs just the
  // refresh token.
  state->try_lock()->get().token = StoredToken{"a", live[2], 0, 0};
  ASSERT_TRUE(run(client->logout()).ok());
  EXPECT_EQ(snapshot().pending_revoke, (std::vector<std::string>{live[0], live[2]}));
  // The token is already queued by the sign-out above. The second failure must not add it again,
  // so the size stays at 2.
  run_void(client->revoke_or_queue(live[2]));
  EXPECT_EQ(snapshot().pending_revoke.size(), 2u);

  // Next start, the service back: both go and the queue is saved empty.
  ASSERT_TRUE(svc->clear_faults().ok());
  const int before = saves;
  run_void(client->flush_pending_revokes());
  EXPECT_TRUE(snapshot().pending_revoke.empty());
  // Two tokens leave the queue in this pass, yet the count rises by one.
  EXPECT_EQ(saves, before + 1);
  std::lock_guard lock(mu);
  // The 400 comes from the bogus token and the 503 from the first pass. Both lines give the status
  // and leave the token out.
  EXPECT_NE(log->text().find("keycloak logout: HTTP 400 Bad Request (session already gone)"), std::string::npos);
  EXPECT_NE(log->text().find("keycloak logout: HTTP 503 Service Unavailable"), std::string::npos);
  for (const auto& t : live) EXPECT_EQ(log->text().find(t), std::string::npos);
}

TEST_F(AuthClientE2e, SignInFlowOutcomes) {
  using auth::SignInOutcome;
  // The number from begin_attempt ties the sign-in to this moment. A sign-out after it makes the
  // number out of date, which the last part of this test relies on.
  auto attempt = [&](std::string u, std::string p) {
    const std::uint64_t gen = client->begin_attempt();
    return run(auth::do_sign_in(*client, *api, gen, std::move(u), std::move(p)));
  };
  // Both fields empty, nothing stored: a password grant with empty fields.
  SignInOutcome o = attempt("", "");
  ASSERT_TRUE(std::holds_alternative<auth::LoginError>(o));
  EXPECT_EQ(text_of(std::get<auth::LoginError>(o)), "Wrong username or password");
  // Empty fields are not caught on the client's side: the grant is sent and the server refuses it.
  EXPECT_TRUE(requests(kTokenPath).back().body.starts_with("client_id=desktop-player&username=&password=&"));

  o = attempt("demo", "demo");
  EXPECT_TRUE(std::holds_alternative<auth::SignedIn>(o));
  // Password empty, session stored: the refresh token is exchanged and the
  // user name ignored.
  ASSERT_TRUE(svc->clear_requests().ok());
  o = attempt("someone else", "");
  EXPECT_TRUE(std::holds_alternative<auth::SignedIn>(o));
  // The first request since the log was cleared is a refresh, so no password grant was tried
  // before it.
  EXPECT_TRUE(requests(kTokenPath).at(0).body.starts_with("refresh_token="));
  // The stored name wins over the one typed in.
  EXPECT_EQ(snapshot().username, "demo");

  // Over the limit: the device list.
  ASSERT_TRUE(svc->set_fault("/api/Device/InLimit", {.status = 200, .body = "false", .times = 1}).ok());
  // The sign-in itself succeeds here. The planted "false" answers the device check that follows
  // it, and the outcome carries the list fetched after that.
  o = attempt("demo", "demo");
  ASSERT_TRUE(std::holds_alternative<auth::OverDeviceLimit>(o));
  EXPECT_FALSE(std::get<auth::OverDeviceLimit>(o).devices.empty());
  // A failed check is an error, not "limit reached".
  ASSERT_TRUE(svc->set_fault("/api/Device/InLimit", {.status = 400}).ok());
  o = attempt("demo", "demo");
  ASSERT_TRUE(std::holds_alternative<auth::LoginError>(o));
  EXPECT_TRUE(text_of(std::get<auth::LoginError>(o)).starts_with("Sign-in failed: checking the device limit: ")) << text_of(std::get<auth::LoginError>(o));
  ASSERT_TRUE(svc->clear_faults().ok());
  // The device list fails: an empty list.
  ASSERT_TRUE(svc->set_fault("/api/Device/Devices", {.status = 403}).ok());
  // The caller gets no error to handle, so an empty list can also mean that the request failed.
  EXPECT_TRUE(run(auth::fetch_devices(*api)).empty());

  // An attempt overtaken by a sign-out applies nothing.
  ASSERT_TRUE(svc->set_fault(kTokenPath, {.delay_ms = 400, .times = 1}).ok());
  std::optional<SignInOutcome> late;
  // Taken before the spawn, so that the sign-out below is certain to come later than the attempt's
  // number.
  const std::uint64_t gen = client->begin_attempt();
  asio::co_spawn(io, [&]() -> Task<void> { late.emplace(co_await auth::do_sign_in(*client, *api, gen, "demo", "demo")); },
                 asio::detached);
  io.restart();
  asio::steady_timer wait(io, 100ms);
  bool waited = false;
  wait.async_wait([&](auto) { waited = true; });
  while (!waited) io.run_one();
  ASSERT_TRUE(run(client->logout()).ok());
  while (!late) io.run_one();
  // Superseded and not a LoginError: the user has signed out since, so there is no failure to
  // show.
  EXPECT_TRUE(std::holds_alternative<auth::Superseded>(*late));
  EXPECT_FALSE(snapshot().token);

  // Compared from the path on, leaving out the host. The client id here is the account console's,
  // not the desktop-player id that the grants use.
  EXPECT_EQ(auth::reset_password_url().substr(auth::reset_password_url().find("/realms/")),
            "/realms/quellmont/login-actions/reset-credentials?client_id=account-console");
}

}  // namespace
