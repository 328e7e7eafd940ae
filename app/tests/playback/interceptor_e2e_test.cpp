// The player request interceptor against the local service over TLS: the
// real ApiClient, its Guard and the REST facade; Link API answers chosen by
// faults; what goes on the wire read from the service's request log.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "net/http_client.h"
#include "net/virtual_clock.h"
#include "playback/interceptor.h"
#include "rt/sleep.h"
#include "rt/timeout.h"
#include "support/clients.h"
#include "support/log_capture.h"
#include "tools/local-service/testing/service_suite.h"
#include "utils/rfc3339.h"

using namespace std::chrono_literals;
using player::net::PreparedRequest;
using player::net::RequestKind;
using player::rt::Task;
using playback::PlaybackInterceptor;

namespace {

// Runs the request interceptor with a real API client against a local TLS service, and checks both
// the prepared requests and what the service logged. API URLs gain headers, references such as
// "12:abc" become media links through a Link API lookup, and other hosts pass through. Most link
// tests choose the service's answer with a fault, call intercept, then count logged lookups to
// tell a remembered result from a new one. Two clocks are moved by hand: utc decides when a link
// expires, vc when failures are forgotten.
Task<void> one_segment(PlaybackInterceptor* p, std::string url, std::vector<player::Result<PreparedRequest>>* out,
                       std::atomic<int>* left, player::rt::Notify* done) {
  auto running = p->intercept(std::move(url), RequestKind::Segment);
  auto r = co_await std::move(running);
  out->push_back(std::move(r));
  // Counted down after the result is stored, so the waiter wakes only when the list is complete.
  if (--*left == 0) done->notify_one();
}

// Doubled braces print as single ones. The arguments go in unescaped, so they must not contain
// quotes or backslashes.
std::string link_body(std::string_view link, std::string_view valid_until) {
  return fmt::format(R"({{"link":"{}","validUntil":"{}"}})", link, valid_until);
}

class InterceptorE2e : public localsvc::testing::ServiceSuite<InterceptorE2e> {
 protected:
  // The service is started once for the suite; state, client and interceptor are rebuilt for each
  // test, so no cached link or failure carries over.
  static void SetUpTestSuite() { start_service(); }
  void SetUp() override {
    ServiceSuite::SetUp();
    state = std::make_shared<player::rt::AsyncLocked<AppState>>();
    (*state->try_lock())->device_id = "dev-icpt";
    auto b = http::build_balancer(net_scope.context());
    ASSERT_TRUE(b.ok());
    ApiClientConfig c = test_support::api_config(*svc);
    // The API client and the interceptor read the same virtual clock, so one vc.advance ages the
    // memories of both.
    c.clock = vc.clock();
    client = ApiClient::create(std::move(b).value(), token, state, std::move(c));
    auto api = std::make_shared<Api>(client);
    playback::InterceptorOptions o;
    // Reads the member at each call, so a test moves the wall clock just by changing utc.
    o.utc_now = [this] { return utc; };
    o.steady_now = vc.clock().now;
    icpt = PlaybackInterceptor::create(token, api, state, std::move(o));
  }
  template <class T>
  T run(Task<T> t) {
    return run_task(io, std::move(t));
  }
  player::Result<PreparedRequest> intercept(std::string url, RequestKind kind = RequestKind::Segment) {
    return run(icpt->intercept(std::move(url), kind));
  }
  std::string api_url(std::string_view path) const { return svc->url("localhost", path); }
  // The fault covers every path under /api/Link/, whatever the reference. A failed ASSERT in here
  // leaves only this helper; the calling test goes on.
  void answer_links(std::string body, uint64_t delay_ms = 0) {
    ASSERT_TRUE(svc->set_fault("/api/Link/", {.status = 200, .body = std::move(body), .delay_ms = delay_ms}).ok());
  }

  // Declared first because net_scope takes its executor, and so destroyed after everything built
  // on it.
  boost::asio::io_context io;
  player::net::NetScope net_scope{io.get_executor()};
  VirtualClock vc;
  // The expiry times written in the tests are relative to this moment.
  player::rfc3339::Nanos utc = *player::rfc3339::parse("2026-03-01T10:00:00Z");
  std::shared_ptr<test_support::FixedToken> token = std::make_shared<test_support::FixedToken>("tok-7");
  SharedState state;
  std::shared_ptr<ApiClient> client;
  std::shared_ptr<PlaybackInterceptor> icpt;
};

TEST_F(InterceptorE2e, ApiRequestCarriesTenHeadersAndTheManifestQuery) {
  // Through the player's own client, so the log shows what reached the wire.
  (*state->try_lock())->preferred_switching = true;
  player::net::HttpClientOptions o;
  // Lets the client accept the local service's certificate.
  o.ca_file = localsvc::LocalService::ca_file();
  auto http = player::net::HttpClient::create(net_scope.context(), o);
  http->set_interceptor(icpt);
  // The request is bound to end in a 404, so retries are kept low. More than one may still be
  // logged, which is why only the first entry is read.
  player::net::RetryPolicy once;
  once.max_retries = 1;
  http->set_retry_policy(once);
  (void)run(http->get(RequestKind::Manifest, api_url("/api/manifest/movie/123")));  // 404 here

  auto got = log("/api/manifest/");
  ASSERT_GE(got.size(), 1u);
  // Only switching was set by the test; hdr=true and dolbyVision=false are the state's defaults.
  EXPECT_EQ(got[0].target, "/api/manifest/movie/123?switching=true&hdr=true&dolbyVision=false");
  const std::vector<std::string> ours = {"Authorization", "Accept-Language", "User-Agent", "Platform", "Version",
                                         "X-Device-Id", "X-Device-Name", "X-Platform", "X-Type", "X-Client"};
  // Headers added by the HTTP client itself are filtered out, which leaves the order of the
  // interceptor's ten as they were sent.
  std::vector<std::string> order;
  for (auto& [name, value] : got[0].headers)
    if (std::find(ours.begin(), ours.end(), name) != ours.end()) order.push_back(name);
  EXPECT_EQ(order, ours);
  EXPECT_TRUE(got[0].header("Authorization").has_value());  // the log masks its value
  EXPECT_EQ(got[0].header("Accept-Language"), "en");  // language unset
  EXPECT_EQ(got[0].header("User-Agent"), "QuellmontConsole/0.3.21 (Linux) embedded-player");
  EXPECT_EQ(got[0].header("X-Device-Id"), "dev-icpt");
  EXPECT_EQ(got[0].header("X-Client"), "desktop");

  // A later change of the stored flags reaches the next manifest request.
  {
    // The block ends the lock before the next request, since the interceptor reads the same state.
    auto st = *state->try_lock();
    st->preferred_hdr = false;
    st->language = "cs";
  }
  auto r = intercept(api_url("/api/manifest/episode/9?x=1"), RequestKind::Manifest);
  ASSERT_TRUE(r.ok()) << r.error().full();
  // The URL already has a query, so the flags are appended with & and x=1 stays in front.
  EXPECT_EQ(r->url, api_url("/api/manifest/episode/9?x=1&switching=true&hdr=false&dolbyVision=false"));
  ASSERT_EQ(r->headers.size(), 10u);
  // Taken from the prepared request and not from the log, so the token can be compared in full.
  EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer tok-7"}));
  EXPECT_EQ(r->headers[1], (std::pair<std::string, std::string>{"Accept-Language", "cs"}));
}

TEST_F(InterceptorE2e, OtherHostsPassUnchangedAndLogNoQuery) {
  player::testing::LogCapture cap(PlaybackInterceptor::kTarget);
  // Carries a query and a fragment: both must survive in the request, and neither may appear in
  // the log line.
  const std::string url = "https://cdn.example.net/v/seg-1.m4s?sig=s3cr3t#x";
  auto r = intercept(url);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->url, url);
  EXPECT_TRUE(r->headers.empty());
  EXPECT_FALSE(r->method.has_value());
  // The token is not even asked for, so no credentials can go to a foreign host.
  EXPECT_EQ(token->calls.load(), 0);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0], "interceptor Segment in=https://cdn.example.net/v/seg-1.m4s -> https://cdn.example.net/v/seg-1.m4s (0 hdrs)");
  EXPECT_TRUE(log().empty());
}

TEST_F(InterceptorE2e, SpentBudgetRefusesWithoutAskingForAToken) {
  // Writes four client errors at the current virtual time straight into the guard, which uses up
  // its budget without sending anything.
  client->guard().inspect([&](net_guard::State& s) {
    for (int i = 0; i < 4; ++i) s.recent_4xx.push_back(vc.s->now);
  });
  player::testing::LogCapture cap(PlaybackInterceptor::kTarget);
  auto r = intercept(api_url("/api/manifest/movie/1"), RequestKind::Manifest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "not sent: too many failed requests, waiting a moment");
  // The budget is checked before the token is fetched.
  EXPECT_EQ(token->calls.load(), 0);
  ASSERT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(cap.messages()[0], "interceptor Manifest in=" + api_url("/api/manifest/movie/1") +
                              " -> ERR not sent: too many failed requests, waiting a moment");
  // Three recent client errors are still within the budget.
  client->guard().inspect([&](net_guard::State& s) { s.recent_4xx.pop_front(); });
  EXPECT_TRUE(intercept(api_url("/api/manifest/movie/1")).ok());
}

TEST_F(InterceptorE2e, CachedLinkIsUsedUntilFiveSecondsBeforeItEnds) {
  // The link ends at 10:00:10. The time is cut to whole seconds because that is all the format
  // carries.
  const std::string t10 = player::rfc3339::format_seconds(std::chrono::floor<std::chrono::seconds>(utc + 10s));
  answer_links(link_body("https://media.example/a.mp4?sig=1", t10));
  for (int i = 0; i < 3; ++i) {
    auto r = intercept("12:abc");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->url, "https://media.example/a.mp4?sig=1");
    EXPECT_TRUE(r->headers.empty());
  }
  // Three requests, one lookup: the second and third came from the cache.
  EXPECT_EQ(log("/api/Link/").size(), 1u);
  // "007" and "+12" write the same ids; -12 is another.
  ASSERT_TRUE(intercept("+0012:abc").ok());
  // The id is compared as a number, so "+0012" finds the entry stored for "12".
  EXPECT_EQ(log("/api/Link/").size(), 1u);
  ASSERT_TRUE(intercept("-12:abc").ok());
  EXPECT_EQ(log("/api/Link/").size(), 2u);
  // 6 s later the link has 4 s left: a new lookup.
  utc += 6s;
  // Only utc has moved, not vc, so a link's expiry follows the wall clock.
  ASSERT_TRUE(intercept("12:abc").ok());
  auto links = log("/api/Link/");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].target, "/api/Link/12/abc");
  EXPECT_EQ(links[1].target, "/api/Link/-12/abc");
  EXPECT_TRUE(links[0].header("Authorization").has_value());  // the log masks its value
}

TEST_F(InterceptorE2e, ValidUntilReadings) {
  // A link is reused while more than 5 s remain. An unreadable time counts as 30 s, so it is
  // reused after 24 s and looked up again after 26 s. In the last row 30.5 - 25 leaves 5.5 s, just
  // enough. Year 9999 lies beyond a signed 64-bit count of nanoseconds since 1970, which ends in
  // 2262, and must not wrap into the past.
  struct Row {
    const char* valid_until;
    std::chrono::seconds later;  // time moved on before the second request
    size_t lookups;              // Link API calls after both requests
  } rows[] = {
      {"tomorrow", 24s, 1},                     // unreadable: 30 s from the lookup
      {"tomorrow", 26s, 2},
      {"9999-12-31T23:59:59Z", 1000000h, 1},    // far future stays in the future
      {"2026-03-01T12:00:00+02:00", 4s, 2},     // offset read: that is 10:00Z, already over
      {"2026-03-01T10:00:30.5+00:00", 25s, 1},
  };
  int n = 0;
  for (const auto& row : rows) {
    ASSERT_TRUE(svc->clear_requests().ok());
    answer_links(link_body("https://media.example/b.mp4", row.valid_until));
    // A new reference per row, so a link cached for an earlier row cannot answer.
    const std::string ref = fmt::format("{}:vu", ++n);
    const auto start = utc;
    ASSERT_TRUE(intercept(ref).ok()) << row.valid_until;
    utc += row.later;
    ASSERT_TRUE(intercept(ref).ok()) << row.valid_until;
    EXPECT_EQ(log("/api/Link/").size(), row.lookups) << row.valid_until << " +" << row.later.count() << "s";
    // Put back so that every row starts from 10:00:00.
    utc = start;
  }
}

TEST_F(InterceptorE2e, TwentyConcurrentSegmentsShareOneLookup) {
  // The 300 ms delay keeps the first lookup open while the other segments arrive and join it.
  answer_links(link_body("https://media.example/c.mp4", "2026-03-01T11:00:00Z"), 300);
  std::vector<player::Result<PreparedRequest>> results;
  // Reaches zero when the twentieth segment has stored its result.
  std::atomic<int> left{20};
  player::rt::Notify done;
  auto all = [&]() -> Task<bool> {
    for (int i = 0; i < 20; ++i)
      boost::asio::co_spawn(io, one_segment(icpt.get(), "5:shared", &results, &left, &done), boost::asio::detached);
    auto waiting = done.notified();
    co_await std::move(waiting);
    co_return true;
  };
  run(all());
  ASSERT_EQ(results.size(), 20u);
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->url, "https://media.example/c.mp4");
  }
  EXPECT_EQ(log("/api/Link/").size(), 1u);
  // The record of the shared lookup is removed once it has ended.
  EXPECT_EQ(icpt->flights_in_progress(), 0u);
}

TEST_F(InterceptorE2e, FailuresAreRememberedForTwentySecondsWithTheReferenceHidden) {
  ASSERT_TRUE(svc->set_fault("/api/Link/", {.status = 404, .body = "no such link"}).ok());
  player::testing::LogCapture cap(PlaybackInterceptor::kTarget);
  auto first = intercept("12:s3cret-ref");
  ASSERT_FALSE(first.ok());
  // The cause without its prefix, to show that the remembered error repeats it word for word.
  const std::string cause = first.error().full().substr(std::string("Link API: ").size());
  // The id stays readable, while the rest of the reference is replaced by an ellipsis.
  EXPECT_EQ(first.error().full(), "Link API: HTTP 404 on Link/12/… — no such link");
  auto again = intercept("12:s3cret-ref");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().full(), "Link API (remembered): " + cause);
  EXPECT_EQ(log("/api/Link/").size(), 1u);
  // Past 20 s (the API client's own 8 s memory too) the service is asked again.
  vc.advance(20s);
  EXPECT_FALSE(intercept("12:s3cret-ref").ok());
  EXPECT_EQ(log("/api/Link/").size(), 2u);
  // One line per request, including the one answered from memory.
  ASSERT_EQ(cap.messages().size(), 3u);
  EXPECT_EQ(cap.messages()[0], "interceptor Segment in=12:… -> ERR Link API: HTTP 404 on Link/12/… — no such link");
  for (const auto& l : cap.messages()) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

// Lookups whose answer is there without waiting: the lookup task finishes
// before its spawner has gone on, and the segment still gets its error.
TEST_F(InterceptorE2e, ALookupAnsweredAtOnceEndsWithItsError) {
  ASSERT_TRUE(svc->set_fault("/api/Link/", {.status = 404, .body = "no such link"}).ok());
  auto api = std::make_shared<Api>(client);
  // Asked directly, past the interceptor, so that its own later lookup gets the 404 from the
  // client without waiting on the network.
  auto held = run(api->link(21, "gone"));  // the API client now remembers the 404
  ASSERT_FALSE(held.ok());
  auto remembered = intercept("21:gone");
  ASSERT_FALSE(remembered.ok());
  // No "(remembered)" here: the client knew the failure, but for the interceptor it is the first.
  EXPECT_EQ(remembered.error().full(), "Link API: HTTP 404 on Link/21/… — no such link");
  EXPECT_EQ(log("/api/Link/").size(), 1u);

  // The client now refuses before sending, which is a second way for a lookup to end at once. The
  // reference is new, so no stored failure can answer in its place.
  token->signed_out = true;  // a segment still requested as the session ends
  auto refused = intercept("22:late");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full(), "Link API: not signed in");
  EXPECT_EQ(log("/api/Link/").size(), 1u);
  // Neither lookup left an entry behind, although each could finish before its spawner went on.
  EXPECT_EQ(icpt->flights_in_progress(), 0u);
}

TEST_F(InterceptorE2e, ALinkThatIsNotAnHttpsUrlIsARememberedFailure) {
  // A wrong scheme, no scheme at all, and https without a host.
  for (const char* bad : {"file:///etc/passwd", "junk", "https:///nohost"}) {
    ASSERT_TRUE(svc->clear_requests().ok());
    answer_links(link_body(bad, "2026-03-01T11:00:00Z"));
    // The first letter of the bad link names the reference, so each case has its own and none
    // meets the failure stored for another.
    const std::string ref = fmt::format("3:{}", bad[0] == 'f' ? "f" : bad[0] == 'j' ? "j" : "h");
    auto r = intercept(ref);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().full(), "Link API: link is not an http(s) URL");
    auto again = intercept(ref);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().full(), "Link API (remembered): link is not an http(s) URL");
    // The second error came from memory, as the service saw one request.
    EXPECT_EQ(log("/api/Link/").size(), 1u) << bad;
  }
  EXPECT_EQ(icpt->cached_links(), 0u);
}

TEST_F(InterceptorE2e, HostileLinkBodiesFailWithClearTexts) {
  // An empty starts means the row is expected to succeed. The others compare only the beginning,
  // because the parser's own detail follows.
  struct Row {
    std::string body;
    std::string_view starts;
  } rows[] = {
      {R"({"link":"https://m/x"})", "Link API: parsing JSON from Link/4/…"},  // validUntil missing
      {"not json", "Link API: parsing JSON from Link/4/…"},
      {R"({"link":7,"validUntil":"x"})", "Link API: parsing JSON from Link/4/…"},
      {link_body("https://m/" + std::string(9000, 'a'), "2026-03-01T11:00:00Z"), ""},  // long but valid
  };
  int n = 0;
  for (const auto& row : rows) {
    answer_links(row.body);
    // A different key each time, or the failure remembered from the previous row would be returned
    // instead.
    auto r = intercept(fmt::format("4:{}x", ++n));
    if (row.starts.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().full().starts_with(row.starts)) << r.error().full();
    }
  }
}

TEST_F(InterceptorE2e, ApiUrlEndingInAReferenceIsResolved) {
  answer_links(link_body("https://media.example/q.mp4", "2026-03-01T11:00:00Z"));
  // The last path segment "5:q%2Fz" is read as the reference, without the query and fragment. Its
  // key is not decoded first, so the percent sign is escaped again and the service sees q%252Fz.
  auto r = intercept(api_url("/api/manifest/movie/5:q%2Fz?x=1#f"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->url, "https://media.example/q.mp4");
  // The result points at the media host, so the API headers are left off.
  EXPECT_TRUE(r->headers.empty());
  auto links = log("/api/Link/");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].target, "/api/Link/5/q%252Fz");
}

TEST_F(InterceptorE2e, AWaiterThatGivesUpNeitherCancelsNorRepeatsTheLookup) {
  // The answer takes 1.2 s and the caller gives up after 200 ms, so the lookup is still open when
  // its only waiter goes.
  answer_links(link_body("https://media.example/slow.mp4", "2026-03-01T11:00:00Z"), 1200);
  auto timed = [&]() -> Task<bool> {
    auto limited = player::rt::timeout(200ms, icpt->intercept("8:slow", RequestKind::Segment));
    auto r = co_await std::move(limited);
    // An empty result means the time limit came first.
    co_return r.has_value();
  };
  EXPECT_FALSE(run(timed()));
  // The lookup goes on by itself and leaves its link for the retry.
  auto wait = [&]() -> Task<bool> {
    // Waits at most about 5 s (100 naps of 50 ms), so a lookup that never ends fails the check
    // below instead of hanging the test.
    for (int i = 0; i < 100 && icpt->flights_in_progress() > 0; ++i) {
      auto nap = player::rt::sleep(50ms);
      co_await std::move(nap);
    }
    co_return true;
  };
  run(wait());
  EXPECT_EQ(icpt->flights_in_progress(), 0u);
  auto r = intercept("8:slow");
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->url, "https://media.example/slow.mp4");
  // Still one lookup: the retry used the link that the abandoned request had left in the cache.
  EXPECT_EQ(log("/api/Link/").size(), 1u);
}

}  // namespace
