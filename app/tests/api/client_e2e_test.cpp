#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_client.h"
#include "net/virtual_clock.h"
#include "shell/config.h"
#include "support/clients.h"
#include "support/log_capture.h"
#include "tools/local-service/testing/service_suite.h"
#include "tools/local-service/credential_mask.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using player::rt::Task;

namespace {

// Token source that counts calls, so a test can tell whether the client asked for a token or a
// refresh at all. It shares the client's AppState, so a refresh here is visible to the client.
struct FakeAuth : TokenSource {
  SharedState state;
  int ensures = 0, refreshes = 0;
  bool fail = false;
  // Fixed time in Unix seconds. The client reads it through unix_now and refresh() adds to it, so
  // expiry checks are exact to the second.
  std::int64_t now = 1'000'000;
  player::rt::AsyncMutex mu;

  Task<player::Result<std::string>> ensure_token() override {
    ++ensures;
    if (fail) co_return player::Err(player::Error("not signed in").context("signing in"));
    co_return std::string("tok-1");
  }
  Task<player::Status> refresh() override {
    ++refreshes;
    // A real 20 ms wait that suspends the refresh halfway. It lets a second caller run while the
    // first refresh is still pending, which is the overlap the expiry test needs.
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    auto st = co_await state->lock();
    // A refresh extends a token that is already stored; with none it fails and leaves the state
    // unchanged.
    if (!st->token) co_return player::Err(player::Error("no stored session"));
    // Just the expiry moves, to 1,003,600 with the default now; the token strings stay as they
    // were.
    st->token->access_expires_at = now + 3600;
    co_return player::ok_status();
  }
  player::rt::AsyncMutex& refresh_lock() override { return mu; }
};

// Passing the class to its own base gives this suite a separate instantiation of ServiceSuite, and
// so separate static members.
class ApiClientE2e : public localsvc::testing::ServiceSuite<ApiClientE2e> {
 protected:
  // One service start covers the whole suite, yet the tests compare log sizes with absolute
  // counts. Each test therefore relies on starting with an empty log and no leftover faults.
  static void SetUpTestSuite() { start_service(); }
  void SetUp() override {
    ServiceSuite::SetUp();
    // State comes first, then auth, then the client, because make() hands both of the earlier ones
    // to the client.
    state = std::make_shared<player::rt::AsyncLocked<AppState>>();
    // Nothing else can hold the lock yet, so the result is used unchecked. The guard lives until
    // SetUp returns, so make() runs with the state still locked.
    auto st = state->try_lock();
    (*st)->device_id = "dev-1";
    (*st)->language = "cs";
    auth = std::make_shared<FakeAuth>();
    auth->state = state;
    client = make();
  }
  std::shared_ptr<ApiClient> make() {
    auto b = http::build_balancer(net);
    // EXPECT and not ASSERT, because ASSERT macros return without a value and this function has to
    // return a client.
    EXPECT_TRUE(b.ok());
    ApiClientConfig c = test_support::api_config(*svc);
    c.clock = vc.clock();
    // The closure owns a share of auth and reads now at each call, so a test that changes
    // auth->now moves the client's time as well.
    c.unix_now = [a = auth] { return a->now; };
    // Saving is just counted, nothing is written. The closure holds the fixture's address, so the
    // client must not call it after the fixture is gone.
    c.save_state = [this](const AppState&) {
      ++saves;
      return player::ok_status();
    };
    return ApiClient::create(std::move(b).value(), auth, state, std::move(c));
  }
  player::Result<player::json::Value> get(std::string path) { return run_task(io, client->get<player::json::Value>(path, read)); }
  // The path is matched as a prefix and includes "/api": a fault on "/api/Link/" also hits
  // "/api/Link/1/a".
  player::Status fault(std::string prefix, localsvc::Fault f) { return svc->set_fault(prefix, f); }

  // Accepts any JSON unchanged, so tests that use it fail for transport or status reasons and not
  // because of a model.
  static inline auto read = [](const player::json::Value& v) -> player::Result<player::json::Value> { return v; };
  // Members are destroyed in reverse order, so io, declared first, outlives the network scope and
  // the client that run on it.
  asio::io_context io;
  player::net::NetScope net_scope{io.get_executor()};
  const player::net::NetContextPtr& net = net_scope.context();
  VirtualClock vc;
  SharedState state;
  std::shared_ptr<FakeAuth> auth;
  int saves = 0;
  std::shared_ptr<ApiClient> client;
};

}  // namespace

TEST_F(ApiClientE2e, RequestCarriesItsHeadersInOrder) {
  auto got = get("Echo/h?x=1");
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_EQ(got->find("target")->as_string(), "/api/Echo/h?x=1");
  auto l = log();
  ASSERT_EQ(l.size(), 1u);
  // The expected token is masked too, since the service's log holds credentials in masked form.
  localsvc::HeaderList want = {{"Authorization", localsvc::mask_credentials("Bearer tok-1")}, {"Accept-Language", "cs"},
                               {"User-Agent", "QuellmontConsole/0.3.21 (Linux) libcurl"}};
  for (auto& [n, v] : config::device_headers("dev-1")) want.emplace_back(n, v);
  localsvc::HeaderList sent;
  // Host depends on where the service listens, so it is left out. The rest is compared as a whole
  // list, so an extra, missing or reordered header fails.
  for (auto& h : l[0].headers)
    if (h.first != "Host") sent.push_back(h);
  EXPECT_EQ(sent, want);
  EXPECT_EQ(l[0].method, "GET");
  EXPECT_EQ(l[0].body_bytes, 0u);
}

TEST_F(ApiClientE2e, BodiesAndTheirHeaders) {
  auto with = run_task(io, client->call("POST", "/Echo/p", player::json::Value(player::json::Object{{"a", 1}})));
  ASSERT_TRUE(with.ok()) << with.error().full();
  EXPECT_EQ(with->status, 200);
  auto without = run_task(io, client->call("PUT", "Echo/e", std::nullopt));
  ASSERT_TRUE(without.ok());
  ASSERT_TRUE(run_task(io, client->delete_unit("Echo/d")).ok());
  auto l = log();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].target, "/api/Echo/p");  // leading "/" ignored in the URL
  EXPECT_EQ(l[0].header("Content-Type"), "application/json");
  EXPECT_EQ(l[0].body, R"({"a":1})");
  // Gives the header's position, or the header count when it is absent. An absent Content-Type
  // would thus look like the last one, but its value has already been checked above.
  auto at = [&](const localsvc::LoggedRequest& r, std::string_view name) {
    for (std::size_t i = 0; i < r.headers.size(); ++i)
      if (r.headers[i].first == name) return i;
    return r.headers.size();
  };
  EXPECT_GT(at(l[0], "Content-Type"), at(l[0], "X-Client"));  // body headers after the common ones
  EXPECT_EQ(l[1].method, "PUT");
  // A PUT without a body announces a length of zero, while the DELETE below sends no body headers
  // at all.
  EXPECT_EQ(l[1].header("Content-Length"), "0");
  EXPECT_FALSE(l[1].header("Content-Type"));
  EXPECT_EQ(l[2].method, "DELETE");
  EXPECT_FALSE(l[2].header("Content-Type"));
  EXPECT_FALSE(l[2].header("Content-Length"));

  // delete_unit turns a refused status into an error. The text names the path as the caller gave
  // it, without "/api", followed by the answer's body.
  ASSERT_TRUE(fault("/api/Echo/u", {.status = 401, .body = "expired"}).ok());
  auto unit = run_task(io, client->delete_unit("Echo/u"));
  ASSERT_FALSE(unit.ok());
  EXPECT_EQ(unit.error().what(), "Unauthorized (401) on Echo/u \u2014 expired");
}

// Answer models read the body the client parsed; a body that does not fit
// names the path and shows the body's start.
TEST_F(ApiClientE2e, AnswerModelsReadTheParsedBody) {
  ASSERT_TRUE(fault("/api/Link/1", {.status = 200, .body = R"({"validUntil": "soon", "link": "https://x/y"})"}).ok());
  // The number sits where the model wants a string, so the body is valid JSON but doesn't fit.
  ASSERT_TRUE(fault("/api/Link/2", {.status = 200, .body = R"({"validUntil": 5})"}).ok());
  auto good = run_task(io, client->get_answer<api::models::LinkResponse>("Link/1"));
  ASSERT_TRUE(good.ok()) << good.error().full();
  EXPECT_EQ(good->valid_until, "soon");
  EXPECT_EQ(good->link, "https://x/y");
  auto bad = run_task(io, client->get_answer<api::models::LinkResponse>("Link/2"));
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test; the
  // cause may follow.
  EXPECT_EQ(bad.error().what().rfind("parsing JSON from Link/2: {\"validUntil\": 5}", 0), 0u) << bad.error().full();
}

TEST_F(ApiClientE2e, OverlappingGetsShareOneRequest) {
  // The delay keeps the first request in the air long enough for the second caller to join it.
  ASSERT_TRUE(fault("/api/Echo/slow", {.delay_ms = 300}).ok());
  // Both start as errors, so a coroutine that never finishes fails the checks below.
  player::Result<player::json::Value> a = player::Err(player::Error("unset")), b = a;
  // The coroutine uses the lambda's captures after it suspends, so the lambda has to live until
  // io.run() returns.
  auto one = [&](player::Result<player::json::Value>& out) -> Task<void> {
    auto t = client->get<player::json::Value>("Echo/slow", read);
    out = co_await std::move(t);
  };
  asio::co_spawn(io, one(a), asio::detached);
  asio::co_spawn(io, one(b), asio::detached);
  io.run();
  ASSERT_TRUE(a.ok()) << a.error().full();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(log().size(), 1u);
  EXPECT_EQ(auth->ensures, 2);  // every caller asks for a token
  EXPECT_EQ(client->flights_in_progress(), 0u);
  ASSERT_TRUE(get("Echo/slow").ok());
  // Sharing ends with the flight. A successful answer isn't kept, so this later get is a second
  // request.
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(ApiClientE2e, ClientErrorsAreRememberedFor8Seconds) {
  auto first = get("Missing/1");
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(first.error().what().starts_with("HTTP 404 on Missing/1 \u2014 ")) << first.error().what();
  vc.advance(5s);
  auto second = get("Missing/1");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().what(), first.error().what());
  EXPECT_EQ(log().size(), 1u);
  // The count stays at 1, so a remembered error is returned before a token is asked for.
  EXPECT_EQ(auth->ensures, 1);
  // The remembered error is keyed by the path as written. The leading slash gives the same URL but
  // a different key, so this goes out.
  EXPECT_FALSE(get("/Missing/1").ok());  // another key
  EXPECT_EQ(log().size(), 2u);
  // 5 s and 4 s make 9 s since the first failure, past the 8 s window.
  vc.advance(4s);
  EXPECT_FALSE(get("Missing/1").ok());
  EXPECT_EQ(log().size(), 3u);

  // 401 and device-limit answers are not remembered; a plain 409 is.
  ASSERT_TRUE(fault("/api/Echo/401", {.status = 401}).ok());
  ASSERT_TRUE(fault("/api/Echo/limit", {.status = 409, .body = R"({"error":"device_limit"})"}).ok());
  ASSERT_TRUE(fault("/api/Echo/409", {.status = 409, .body = R"({"error":"conflict"})"}).ok());
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(get("Echo/401").ok());
    EXPECT_FALSE(get("Echo/limit").ok());
    EXPECT_FALSE(get("Echo/409").ok());
  }
  // Two rounds give two requests for the 401, two for the device limit and one for the plain 409,
  // so five on top of the earlier three.
  EXPECT_EQ(log().size(), 3u + 5u);
}

TEST_F(ApiClientE2e, ServerErrorsRetryAfterBackoffWindows) {
  // Three faults match the three attempts of one get, so that call uses them all up.
  ASSERT_TRUE(fault("/api/Echo/b", {.status = 503, .times = 3}).ok());
  auto failed = get("Echo/b");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().what(), "HTTP 503 on Echo/b");
  ASSERT_EQ(vc.s->sleeps.size(), 2u);
  // The bounds are 1 s and then 2 s, each with a quarter either way: 750 to 1250 ms, then 1500 to
  // 2500 ms.
  EXPECT_GE(vc.s->sleeps[0], 750ms);
  EXPECT_LE(vc.s->sleeps[0], 1250ms);
  EXPECT_GE(vc.s->sleeps[1], 1500ms);
  EXPECT_LE(vc.s->sleeps[1], 2500ms);
  EXPECT_EQ(log().size(), 3u);

  ASSERT_TRUE(fault("/api/Echo/c", {.status = 503, .times = 1}).ok());
  EXPECT_TRUE(get("Echo/c").ok());
  // The first attempt fails and the second succeeds, which adds one wait to the earlier two.
  EXPECT_EQ(vc.s->sleeps.size(), 3u);

  ASSERT_TRUE(fault("/api/Echo/n", {.status = 501}).ok());
  EXPECT_EQ(get("Echo/n").error().what(), "HTTP 501 on Echo/n");
  EXPECT_FALSE(get("Echo/n").ok());
  EXPECT_EQ(log().size(), 3u + 2u + 2u);  // one attempt each, not remembered

  // Two timeouts leave the third attempt to succeed, so a 408 is retried like a 503 but without a
  // pause.
  ASSERT_TRUE(fault("/api/Echo/t", {.status = 408, .times = 2}).ok());
  EXPECT_TRUE(get("Echo/t").ok());
  EXPECT_EQ(vc.s->sleeps.size(), 3u);  // no waits for 408
}

TEST_F(ApiClientE2e, TooManyRequestsHoldsTheGuard) {
  ASSERT_TRUE(fault("/api/Echo/busy", {.status = 429, .body = "hidden"}).ok());
  auto busy = get("Echo/busy");
  ASSERT_FALSE(busy.ok());
  // The answer's body, "hidden", is kept out of the text, unlike for other client errors.
  EXPECT_EQ(busy.error().what(), "Server busy (429) on Echo/busy, try again shortly");
  EXPECT_EQ(log().size(), 3u);
  EXPECT_EQ(vc.s->sleeps, (std::vector<net_guard::Duration>{30s, 30s}));  // the guard's default hold

  // Just a number of seconds is read as a hint: the date form yields none, while " 7 " is trimmed
  // to 7.
  ASSERT_TRUE(fault("/api/Echo/date", {.status = 429, .retry_after = "Wed, 21 Oct 2026 07:28:00 GMT"}).ok());
  ASSERT_TRUE(fault("/api/Echo/secs", {.status = 429, .retry_after = " 7 "}).ok());
  // Outlasts the 30 s hold, so the next call goes out without a sleep of its own. The total of
  // three sleeps below depends on that.
  vc.advance(60s);
  auto secs = run_task(io, client->call("GET", "Echo/secs", std::nullopt));
  ASSERT_TRUE(secs.ok());
  // call() hands a 429 back as an answer and doesn't retry it, but it still reports the hint to
  // the guard.
  EXPECT_EQ(secs->status, 429);
  EXPECT_EQ(secs->retry_after, 7u);
  auto date = run_task(io, client->call("GET", "Echo/date", std::nullopt));
  ASSERT_TRUE(date.ok());
  EXPECT_FALSE(date->retry_after);
  ASSERT_EQ(vc.s->sleeps.size(), 3u);
  EXPECT_EQ(vc.s->sleeps[2], 7s);  // the second call waited out the first's hint
}

TEST_F(ApiClientE2e, TransportFailuresEndWithTheirText) {
  ASSERT_TRUE(fault("/api/Echo/drop", {.drop = true}).ok());
  auto dropped = get("Echo/drop");
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().what().starts_with("HTTP request failed: ")) << dropped.error().what();
  // The text mustn't carry the request's URL, just the reason.
  EXPECT_EQ(dropped.error().what().find("https://"), std::string::npos);
  // A dropped GET gets three attempts with two waits between them, like a 503.
  EXPECT_EQ(vc.s->sleeps.size(), 2u);
  EXPECT_EQ(log().size(), 3u);
}

// A request that changes state goes out once even when the connections the
// client keeps die under it: a join or a removal may have reached the
// service, so it is not sent again.
TEST_F(ApiClientE2e, StateChangesGoOutOnceOverDroppedConnections) {
  // Several kept-alive connections in the pool, as a running client has.
  ASSERT_TRUE(fault("/api/Echo/slow", {.delay_ms = 200}).ok());
  int answered = 0;
  auto one = [&](std::string path) -> Task<void> {
    auto t = client->get<player::json::Value>(std::move(path), read);
    player::Result<player::json::Value> r = co_await std::move(t);
    if (r.ok()) ++answered;
  };
  // Five different paths, because equal ones would share one flight and need just one connection.
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, one("Echo/slow/" + std::to_string(i)), asio::detached);
  io.run();
  // run() stopped the context when its work ran out; without a restart, later runs would return at
  // once.
  io.restart();
  ASSERT_EQ(answered, 5);

  ASSERT_TRUE(fault("/api/WatchParty/join", {.drop = true}).ok());
  ASSERT_TRUE(fault("/api/Device/Remove", {.drop = true}).ok());
  ASSERT_TRUE(fault("/api/Echo/put", {.drop = true}).ok());
  // Removes the five warm-up requests from the log.
  ASSERT_TRUE(svc->clear_requests().ok());
  auto joined = run_task(io, client->call("POST", "WatchParty/join",
                                          player::json::Value(player::json::Object{{"code", "12345678"}})));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().what(), "HTTP request failed: Empty reply from server");
  EXPECT_EQ(localsvc::testing::logged_at(*svc, "/api/WatchParty/join").size(), 1u);
  EXPECT_FALSE(run_task(io, client->delete_unit("Device/Remove?deviceId=d-2")).ok());
  // One entry means one attempt. The fault was set without the query, and matches this target by
  // its prefix.
  EXPECT_EQ(localsvc::testing::logged_at(*svc, "/api/Device/Remove?deviceId=d-2").size(), 1u);
  EXPECT_FALSE(run_task(io, client->call("PUT", "Echo/put", std::nullopt)).ok());
  EXPECT_EQ(localsvc::testing::logged_at(*svc, "/api/Echo/put").size(), 1u);
  // The pool still serves what comes next.
  EXPECT_TRUE(get("Echo/after").ok());
}

TEST_F(ApiClientE2e, AnswersPastTheBodyLimitFailAtTheLimitOnce) {
  // Just inside the limit: a JSON object padded with blanks still reads.
  ASSERT_TRUE(fault("/api/Echo/fits", {.status = 200, .body = "{\"a\":1}", .pad_bytes = ApiClient::kBodyLimit}).ok());
  // pad_bytes sets the size of the whole body, as the 100000000 in the message below shows. A body
  // of exactly kBodyLimit therefore passes.
  auto fits = get("Echo/fits");
  ASSERT_TRUE(fits.ok()) << fits.error().full();
  // 100 MB: cut at the limit, one request, no retry, and a text naming it.
  ASSERT_TRUE(fault("/api/Echo/huge", {.status = 200, .body = "{\"a\":1}", .pad_bytes = 100'000'000}).ok());
  ASSERT_TRUE(svc->clear_requests().ok());
  auto huge = get("Echo/huge");
  ASSERT_FALSE(huge.ok());
  // The limit of 16777216 bytes is 16 times 1024 times 1024.
  EXPECT_EQ(huge.error().what(), "HTTP request failed: answer body of 100000000 bytes exceeds the limit of 16777216 bytes");
  EXPECT_EQ(log().size(), 1u);
  auto called = run_task(io, client->call("GET", "Echo/huge", std::nullopt));
  ASSERT_FALSE(called.ok());
  EXPECT_NE(called.error().what().find("exceeds the limit"), std::string::npos) << called.error().what();
}

TEST_F(ApiClientE2e, BudgetRefusesButDeviceManagementStillGoesOut) {
  // Four different paths, so each 404 really goes out and counts; a repeated path would be
  // answered from the remembered error.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(get("Missing/" + std::to_string(i)).ok());
  auto refused = get("Echo/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().what(), "not sent: too many failed requests, waiting a moment");
  EXPECT_TRUE(net_guard::blocked_in(refused.error()));
  // Still four: the refused request never reached the service.
  EXPECT_EQ(log().size(), 4u);
  ASSERT_TRUE(fault("/api/Device/Devices", {.status = 200, .body = "[]"}).ok());
  EXPECT_TRUE(get("Device/Devices").ok());
  EXPECT_EQ(log().size(), 5u);
}

TEST_F(ApiClientE2e, ExpectedNotFoundLeavesTheGuardAlone) {
  // Eight misses are twice what exhausts the budget in the test above, so a single counted 404 per
  // call would show here.
  for (int i = 0; i < 8; ++i) {
    auto none = run_task(io, client->get_optional<player::json::Value>("Missing/c" + std::to_string(i), read));
    ASSERT_TRUE(none.ok()) << none.error().full();
    EXPECT_FALSE(none->has_value());
  }
  EXPECT_FALSE(client->guard().refusal(net_guard::Family::Api));
  EXPECT_TRUE(get("Echo/ok").ok());
}

TEST_F(ApiClientE2e, BreakerRestsTheFamilyThenTriesOnce) {
  ASSERT_TRUE(fault("/api/Link/", {.drop = true}).ok());
  EXPECT_FALSE(get("Link/1/a").ok());  // three failures
  auto second = get("Link/1/b");     // two more open the breaker; the third attempt is refused
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().what(), "not sent: Link is resting after repeated failures");
  // Three attempts for the first path and two for the second; the refused one leaves no entry.
  EXPECT_EQ(log().size(), 5u);
  EXPECT_TRUE(get("Echo/api").ok());  // other families go on
  vc.advance(10s);
  // Takes the place of the dropping fault on the same prefix, so the trial request can succeed.
  ASSERT_TRUE(fault("/api/Link/", {.status = 200, .body = "{}"}).ok());
  EXPECT_TRUE(get("Link/1/c").ok());  // the trial
  EXPECT_TRUE(get("Link/1/d").ok());  // closed again
}

// A refused Link lookup is logged without its signed reference.
TEST_F(ApiClientE2e, RefusedLinkIsLoggedWithoutItsReference) {
  // This name hides the fixture's log(), so the test sees the client's log lines and not the
  // service's requests.
  player::testing::LogCapture log;
  ASSERT_TRUE(fault("/api/Link/", {.drop = true}).ok());
  EXPECT_FALSE(get("Link/12/sig-aaa").ok());
  auto refused = get("Link/12/sig-secret%3Fx");
  log.stop();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().what(), "not sent: Link is resting after repeated failures");
  const auto lines = log.messages();
  bool refusal_logged = false;
  for (const auto& l : lines) {
    // "sig-" begins both references, so this covers the lines of the failed lookup as well as the
    // refused one.
    EXPECT_EQ(l.find("sig-"), std::string::npos) << l;
    if (l == "GET Link/12/…: not sent: Link is resting after repeated failures") refusal_logged = true;
  }
  EXPECT_TRUE(refusal_logged) << ::testing::PrintToString(lines);
}

TEST_F(ApiClientE2e, DeviceLimitWakesOutsidePartyAndDevicePaths) {
  const std::string limit = R"({"error":"device_limit"})";
  ASSERT_TRUE(fault("/api/WatchParty/", {.status = 409, .body = limit}).ok());
  ASSERT_TRUE(fault("/api/Echo/lim", {.status = 409, .body = limit}).ok());
  bool woken = false;
  // The lambda itself is passed, not its result, so co_spawn keeps the closure alive while the
  // coroutine waits.
  asio::co_spawn(io, [&]() -> Task<void> {
    co_await client->device_limit().notified();
    woken = true;
  }, asio::detached);
  // Running this request also runs the waiter, which was queued first and so is already listening
  // when the 409 arrives.
  auto party = run_task(io, client->call("POST", "WatchParty/rooms", std::nullopt));
  ASSERT_TRUE(party.ok());
  EXPECT_EQ(party->status, 409);
  io.restart();
  // Bounded, because the waiter is meant to stay pending here. The 50 ms give a wrong wake-up time
  // to show.
  io.run_for(50ms);
  EXPECT_FALSE(woken);
  EXPECT_FALSE(get("Echo/lim").ok());
  io.restart();
  io.run_for(50ms);
  EXPECT_TRUE(woken);
}

TEST_F(ApiClientE2e, BodiesThatDoNotFitTheModel) {
  auto wrong = run_task(io, client->get<bool>("Echo/j"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().what().starts_with("parsing JSON from Echo/j: {\"method\":\"GET\"")) << wrong.error().what();
  // Two links: the context naming the path, and the parser's own reason under it.
  EXPECT_EQ(wrong.error().chain().size(), 2u);
  EXPECT_EQ(log().size(), 1u);
  EXPECT_TRUE(get("Echo/j").ok());  // not remembered; same body reads as another model
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(ApiClientE2e, NoTokenSendsNothing) {
  auth->fail = true;
  auto r = get("Echo/x");
  ASSERT_FALSE(r.ok());
  // full() joins the context and its cause, so the token source's error arrives unchanged.
  EXPECT_EQ(r.error().full(), "signing in: not signed in");
  EXPECT_TRUE(log().empty());
}

TEST_F(ApiClientE2e, DeviceIdIsCreatedAndSavedOnce) {
  {
    // The block releases the lock before the coroutines run, since they need the same state.
    auto st = state->try_lock();
    (*st)->device_id.reset();
  }
  // Sized up front because the coroutines hold references to the elements; growing the vector
  // later would invalidate them.
  std::vector<std::string> ids(10);
  for (auto& id : ids) {
    asio::co_spawn(io, [&]() -> Task<void> { id = co_await client->device_id(); }, asio::detached);
  }
  io.run();
  // Ten callers find no id, but one id is made and saved and the others receive it.
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(ids[0].size(), 36u);
  for (auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ((*state->try_lock())->device_id, ids[0]);
}

TEST_F(ApiClientE2e, FreshTokenExpiryRefreshesOnceWhenTooClose) {
  {
    auto st = state->try_lock();
    (*st)->token = StoredToken{"a", "r", auth->now + 61, 0};
  }
  // 61 s left is more than the 60 s asked for, so the stored expiry comes back without a refresh.
  // Exactly 60 s, set below, is already too close.
  EXPECT_EQ(run_task(io, client->fresh_token_expiry(60)).value(), auth->now + 61);
  EXPECT_EQ(auth->refreshes, 0);
  (*state->try_lock())->token->access_expires_at = auth->now + 60;
  std::vector<std::int64_t> got;
  // Both callers find the token too close to expiry. The second has to notice the first one's
  // refresh and reuse its result.
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(io, [&]() -> Task<void> { got.push_back((co_await client->fresh_token_expiry(60)).value()); },
                   asio::detached);
  }
  io.restart();
  io.run();
  EXPECT_EQ(auth->refreshes, 1);
  EXPECT_EQ(got, (std::vector<std::int64_t>{auth->now + 3600, auth->now + 3600}));
  (*state->try_lock())->token.reset();
  auto none = run_task(io, client->fresh_token_expiry(60));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().what(), "no stored session");
}
