/*
 * Runs the media HTTP client against a local HTTPS service and judges it by two things: the result
 * of the call and the service's log of what arrived. A call passes through an interceptor, which
 * may rewrite the request, and then through a retry loop; manifests also go through a balancer,
 * while segments do not. Range calls add checks on the answer's length and can carry on from bytes
 * already received. The tests set faults on the service by path prefix before they call, then
 * count the logged requests and the gaps between them. Each test gets its own service, runtime and
 * client from the fixture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.h"
#include "net_test_support.h"

namespace asio = boost::asio;
namespace net = player::net;
namespace nb = player::net_balance;
using net::RequestKind;
using namespace std::chrono_literals;

namespace {

// Interceptor with a scripted answer; counts its calls.
class Scripted : public net::RequestInterceptor {
 public:
  // Must be set before a call that gets past the delay, since calling an empty std::function
  // throws. A test whose delay outlasts the client's limit can leave it unset.
  std::function<player::Result<net::PreparedRequest>(std::string)> answer;
  std::chrono::milliseconds delay{0};
  // Atomic because the coroutine runs on the runtime's executor while the test thread reads the
  // count.
  std::atomic<int> calls{0};
  asio::awaitable<player::Result<net::PreparedRequest>> intercept(std::string url, RequestKind) override {
    // Counted on entry, before the delay, so a call that later times out is included.
    ++calls;
    if (delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return answer(std::move(url));
  }
};

// Carries only a URL and headers; the other two fields stay empty.
net::PreparedRequest plain(std::string url, net::Headers h = {}) { return {std::move(url), std::move(h), std::nullopt, nullptr}; }

std::string text(const net::Bytes& b) { return std::string(b->begin(), b->end()); }

// Wires a client to the local service, with a balancer whose resolver is scripted and counted.
// Members are destroyed in reverse order, so the client goes before the runtime, and the service
// before the media directory it serves from.
class MediaClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = localsvc::LocalService::start({.addresses = {"127.0.0.1", "127.0.0.2"}, .media_dir = media.path()});
    ASSERT_TRUE(s.ok()) << s.error().full();
    svc.emplace(std::move(*s));
    // A standing rule on /ok that tests use as their plain success target.
    ASSERT_TRUE(svc->set_fault("/ok", {.status = 200, .body = "ok"}).ok());
    balancer_resolves = std::make_shared<std::atomic<int>>(0);
    auto port = svc->port();
    // The resolver lambda shares ownership of the counter, so it stays valid for as long as the
    // balancer keeps the lambda.
    auto counter = balancer_resolves;
    const auto ca = localsvc::LocalService::ca_file();
    auto base = net::Client::build(nrt.context(), net::client_builder(10s, ca)).value();
    // The balancer builds further clients through this function, with a connect limit passed in.
    // The CA path is captured by value because the lambda outlives SetUp.
    auto bal = nb::Balancer::with(
        base, [ca](std::chrono::milliseconds l) { return net::client_builder(l, ca); },
        [port, counter](std::string, std::uint16_t) -> asio::awaitable<player::Result<std::vector<net::SocketAddr>>> {
          // Whatever name is asked for, the answer is the same three loopback addresses on the
          // service's port. The service was started on the first two only.
          ++*counter;
          co_return std::vector<net::SocketAddr>{net::SocketAddr::v4(127, 0, 0, 1, port), net::SocketAddr::v4(127, 0, 0, 2, port),
                                                 net::SocketAddr::v4(127, 0, 0, 3, port)};
        },
        nb::default_prober());
    net::HttpClientOptions o;
    o.ca_file = ca;
    o.balancer = bal;
    // Short, so the timeout test ends quickly; another test builds its own client to see the
    // default limit.
    o.interceptor_timeout = 300ms;
    client = net::HttpClient::create(nrt.context(), o);
  }
  player::Result<net::Bytes> get(RequestKind kind, std::string url) { return nrt.run(client->get(kind, std::move(url))); }
  // Both ends are inclusive, as in an HTTP Range header: 0 to 1023 asks for 1024 bytes.
  player::Result<net::Bytes> range(std::string path, std::uint64_t first, std::uint64_t last) {
    return nrt.run(client->get_range(RequestKind::Segment, svc->url("localhost", path), first, last));
  }
  std::string url(std::string_view path) const { return svc->url("localhost", path); }
  void fault(std::string_view prefix, const localsvc::Fault& f) { ASSERT_TRUE(svc->set_fault(prefix, f).ok()); }
  // base answers `first` for `times` requests under base + "/", then `then`.
  void sequence(const std::string& base, unsigned first, std::uint64_t times, unsigned then) {
    // Two rules cover base + "/". The one set second answers until its `times` are used up, and
    // then this standing rule takes over. Requests must therefore go below base, such as /seq/a
    // for /seq.
    fault(base, {.status = then, .body = then < 300 ? "ok" : "no"});
    fault(base + "/", {.status = first, .body = "no", .times = times});
  }
  std::vector<localsvc::LoggedRequest> log(std::string_view prefix = "/") { return qmtest::requests_for(*svc, prefix); }

  qmtest::MediaDir media;
  std::optional<localsvc::LocalService> svc;
  qmtest::NetRuntime nrt;
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<std::atomic<int>> balancer_resolves;
};

}  // namespace

// With no interceptor set, nothing is added to the request. The exact header count would catch a
// User-Agent or Accept header put in by the HTTP library.
TEST_F(MediaClient, DefaultInterceptorSendsPlainGet) {
  auto got = get(RequestKind::Segment, url("/ok"));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(text(*got), "ok");
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body_bytes, 0u);
  ASSERT_EQ(reqs[0].headers.size(), 1u);  // Host only
  EXPECT_EQ(reqs[0].headers[0].first, "Host");
}

TEST_F(MediaClient, InterceptorShapesTheRequestOncePerCall) {
  auto icp = std::make_shared<Scripted>();
  // One 503 forces a second attempt, which shows whether the prepared request is reused or
  // prepared anew.
  sequence("/shape", 503, 1, 200);
  auto target = url("/shape/x");
  icp->answer = [target](std::string) {
    return player::Result<net::PreparedRequest>(plain(target, {{"X-Dup", "1"}, {"X-Dup", "2"}}));
  };
  client->set_interceptor(icp);
  // This host is never contacted, because the interceptor ignores the URL it gets and answers with
  // the local target.
  auto got = get(RequestKind::InitSegment, "https://elsewhere.invalid/x");
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(text(*got), "ok");
  // One interception for two requests: the retry loop runs inside the call, after the interceptor
  // has answered.
  EXPECT_EQ(icp->calls, 1);
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 2u);
  for (auto& r : reqs) {
    // Host comes first, then the interceptor's two headers. Equal names are neither merged nor
    // reordered, on either attempt.
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[1], (localsvc::HeaderList::value_type{"X-Dup", "1"}));
    EXPECT_EQ(r.headers[2], (localsvc::HeaderList::value_type{"X-Dup", "2"}));
  }
}

TEST_F(MediaClient, InterceptorErrorsAndTimeoutEndTheCallUnsent) {
  auto icp = std::make_shared<Scripted>();
  icp->answer = [](std::string) { return player::Result<net::PreparedRequest>(player::Err(player::Error("no token"))); };
  client->set_interceptor(icp);
  auto failed = get(RequestKind::Segment, url("/ok"));
  ASSERT_FALSE(failed);
  // The interceptor's own message is kept behind a prefix that names the stage which failed.
  EXPECT_EQ(failed.error().full(), "interceptor: no token");

  // Far beyond the fixture's 300 ms limit, so the client's timeout has to end the wait.
  icp->delay = 1h;
  auto start = std::chrono::steady_clock::now();
  auto late = get(RequestKind::Segment, url("/ok"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full(), "interceptor timeout (300ms)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // One per call: neither an interceptor error nor a timeout is retried.
  EXPECT_EQ(icp->calls, 2);
  EXPECT_TRUE(log().empty());
}

TEST_F(MediaClient, DefaultInterceptorLimitIsTenSeconds) {
  // Only the CA file is given, so the client falls back to its default limit. The fixture's client
  // has 300 ms and would not show it.
  auto c = net::HttpClient::create(nrt.context(), {.ca_file = localsvc::LocalService::ca_file()});
  auto icp = std::make_shared<Scripted>();
  // The interceptor never gets to its unset answer, because the limit ends the wait first. This
  // test therefore takes ten seconds of real time.
  icp->delay = 1h;
  c->set_interceptor(icp);
  auto start = std::chrono::steady_clock::now();
  auto late = nrt.run(c->get(RequestKind::Segment, url("/ok")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full(), "interceptor timeout (10000ms)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(log().empty());
}

TEST_F(MediaClient, SwappedInterceptorOnlyAffectsLaterCalls) {
  fault("/old", {.status = 201, .body = "old"});
  fault("/new", {.status = 202, .body = "new"});
  auto old_icp = std::make_shared<Scripted>();
  // Long enough for the swap, about 30 ms in, to happen while the first call is still waiting.
  old_icp->delay = 100ms;
  auto old_url = url("/old");
  old_icp->answer = [old_url](std::string) { return player::Result<net::PreparedRequest>(plain(old_url)); };
  auto new_icp = std::make_shared<Scripted>();
  auto new_url = url("/new");
  new_icp->answer = [new_url](std::string) { return player::Result<net::PreparedRequest>(plain(new_url)); };
  client->set_interceptor(old_icp);
  // The client is a parameter, so the coroutine frame holds its own reference while the call runs
  // on the runtime.
  auto call = [](std::shared_ptr<net::HttpClient> c) -> asio::awaitable<bool> {
    co_return (co_await c->get(RequestKind::Segment, "x")).ok();
  };
  auto first = asio::co_spawn(nrt.rt.executor(), call(client), asio::use_future);
  std::this_thread::sleep_for(30ms);  // the call now waits on the old interceptor
  client->set_interceptor(new_icp);
  // Waiting for the first call before starting the second fixes the order of the two log entries
  // compared below.
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(get(RequestKind::Segment, "y"));
  // The first call ends at /old although the swap came before its answer: a call keeps the
  // interceptor it started with.
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/old");
  EXPECT_EQ(reqs[1].target, "/new");
}

TEST_F(MediaClient, RetriesTransientStatusesWithinJitterWindows) {
  // The rule has no `times`, so every attempt gets a 503.
  fault("/always503", {.status = 503});
  auto got = get(RequestKind::Segment, url("/always503"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full(), "http 503");
  auto g = qmtest::gaps_ms(log("/always503"));
  // Two gaps mean three requests, which is the default policy's number of attempts.
  ASSERT_EQ(g.size(), 2u);
  // Log stamps are whole milliseconds: allow one. Only the floors: a loaded
  // machine stretches any gap, and the windows' tops are the pure schedule's
  // (retry_test).
  EXPECT_GE(g[0], 200 - 1);
  EXPECT_GE(g[1], 400 - 1);
}

TEST_F(MediaClient, TransportFailuresRetryOnAGrowingJitteredSchedule) {
  // Delays scaled down tenfold from a 1 s base: each sleep within [0.75, 1.25) of its delay.
  fault("/gone", {.drop = true});
  // max_retries counts attempts, the first included, so 5 gives five requests and four gaps. The
  // delays are 100, 200, 400 and 800 ms, below the cap of 1500; times 0.75 they give the floors
  // 75, 150, 300 and 600.
  client->set_retry_policy({.base_delay = 100ms, .max_delay = 1500ms, .max_retries = 5, .multiplier = 2.0f, .jitter = 0.25f});
  auto got = get(RequestKind::Segment, url("/gone"));
  ASSERT_FALSE(got);
  // No answer ever came, so the error must not be worded as an HTTP status.
  EXPECT_EQ(got.error().full().rfind("http ", 0), std::string::npos) << got.error().full();
  auto g = qmtest::gaps_ms(log("/gone"));
  ASSERT_EQ(g.size(), 4u);
  // The floors of the growing windows (see above for the tops).
  const std::int64_t lo[] = {75, 150, 300, 600};
  // One millisecond is allowed here too, for the log's rounding.
  for (std::size_t i = 0; i < g.size(); ++i) EXPECT_GE(g[i], lo[i] - 1) << i;
}

TEST_F(MediaClient, RetryAfterDoesNotStretchTheSchedule) {
  // The media client keeps its own delays; a Retry-After of 30 s must not make it wait.
  fault("/busy", {.status = 503, .retry_after = "30"});
  // Two attempts with one sleep of exactly 50 ms, since jitter is off; the single gap below can
  // then be held against that figure.
  client->set_retry_policy({.base_delay = 50ms, .max_delay = 100ms, .max_retries = 2, .multiplier = 2.0f, .jitter = 0.0f});
  auto start = std::chrono::steady_clock::now();
  auto got = get(RequestKind::Segment, url("/busy"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full(), "http 503");
  // Well under the 30 s asked for, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  auto reqs = log("/busy");
  ASSERT_EQ(reqs.size(), 2u);
  auto g = qmtest::gaps_ms(reqs);
  EXPECT_GE(g[0], 50 - 1);
  EXPECT_LT(g[0], 20000);
}

TEST_F(MediaClient, StatusTable) {
  struct Case { unsigned status; std::size_t attempts; };
  // Tiny delays keep the table quick; a retried status shows as three requests.
  client->set_retry_policy({.base_delay = 1ms, .max_delay = 2ms, .max_retries = 3, .multiplier = 2.0f, .jitter = 0.0f});
  // Being a 5xx is not enough: 501 and 505 fail at once like 404 and 416. Of the 4xx statuses,
  // 408, 425 and 429 are tried again.
  for (auto c : std::vector<Case>{{404, 1}, {501, 1}, {505, 1}, {416, 1}, {408, 3}, {425, 3}, {429, 3}, {500, 3}, {502, 3}, {504, 3}}) {
    auto path = "/status/" + std::to_string(c.status);
    fault(path, {.status = c.status});
    auto got = get(RequestKind::Segment, url(path));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), "http " + std::to_string(c.status));
    // Each status has a path of its own, so the count covers this row alone.
    EXPECT_EQ(log(path).size(), c.attempts) << c.status;
  }
}

TEST_F(MediaClient, RecoversAfterOneSleepAndZeroRetriesSendsNothing) {
  sequence("/seq", 429, 1, 200);
  auto got = get(RequestKind::Segment, url("/seq/a"));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(text(*got), "ok");
  auto g = qmtest::gaps_ms(log("/seq"));
  // One gap: the 429 and the 200 that followed after the first default delay.
  ASSERT_EQ(g.size(), 1u);
  EXPECT_GE(g[0], 200 - 1);
  // Zero attempts means that the loop body never runs. The call fails with its own message, and
  // the log stays at the two requests made before.
  client->set_retry_policy({.max_retries = 0});
  auto none = get(RequestKind::Segment, url("/ok"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "exhausted retries");
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(MediaClient, BrokenBodiesAndUnusableHeadersAreRetried) {
  client->set_retry_policy({.base_delay = 1ms, .max_retries = 2, .jitter = 0.0f});
  // The answer starts as a 200 but stops after 10 of its 1000 bytes, so the failure comes while
  // the body is read. Two requests show that a good status does not end the retrying.
  fault("/break", {.status = 200, .body = std::string(1000, 'b'), .close_after_bytes = 10});
  auto seg = get(RequestKind::Segment, url("/break"));
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().full().rfind("body read: ", 0), 0u) << seg.error().full();
  EXPECT_EQ(log("/break").size(), 2u);

  auto icp = std::make_shared<Scripted>();
  // The space makes the header name invalid, so the request cannot be built and nothing reaches
  // the service.
  icp->answer = [](std::string u) { return player::Result<net::PreparedRequest>(plain(u, {{"Bad Name", "v"}})); };
  client->set_interceptor(icp);
  auto bad = get(RequestKind::Segment, url("/ok"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().full().find("invalid header name"), std::string::npos) << bad.error().full();
  EXPECT_EQ(icp->calls, 1);
  EXPECT_TRUE(log("/ok").empty());
}

TEST_F(MediaClient, ManifestsGoThroughTheBalancerSegmentsNever) {
  // Only the scripted resolver can turn this name into the service's address, so a success proves
  // that the balancer was used.
  auto manifest = svc->url("media.quellmont.test", "/ok");
  auto got = get(RequestKind::Manifest, manifest);
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(*balancer_resolves, 1);
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 1u);
  // Connecting to an address picked by the balancer leaves the Host header with the original name
  // and port.
  EXPECT_EQ(reqs[0].header("Host"), "media.quellmont.test:" + std::to_string(svc->port()));
  // A segment for the same name resolves through the OS and fails: it never touches the balancer.
  client->set_retry_policy({.max_retries = 1});
  EXPECT_FALSE(get(RequestKind::Segment, manifest));
  EXPECT_FALSE(get(RequestKind::InitSegment, manifest));
  // Still 1 from the manifest call, so neither segment kind asked the balancer's resolver.
  EXPECT_EQ(*balancer_resolves, 1);
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(MediaClient, RangesAnswered206AreSlicesOfTheFile) {
  const auto data = qmtest::pattern(5000);
  media.write("m.bin", data);
  struct Case { std::uint64_t first, last; std::size_t want_len; };
  // The last case ends at the file's last byte.
  for (auto c : std::vector<Case>{{0, 1023, 1024}, {1000, 1000, 1}, {4000, 4999, 1000}}) {
    auto got = range("/media/m.bin", c.first, c.last);
    ASSERT_TRUE(got) << got.error().full();
    // Comparing with a substring of the file also catches a slice of the right length from the
    // wrong offset.
    EXPECT_EQ(text(*got), data.substr(c.first, c.want_len)) << c.first;
    auto last = log().back();
    EXPECT_EQ(last.header("Range"), "bytes=" + std::to_string(c.first) + "-" + std::to_string(c.last));
    EXPECT_EQ(last.headers.back().first, "Range");  // after the interceptor's headers
  }
  EXPECT_EQ(log().size(), 3u);
}

// Several ranges in flight on one client share its sockets and timers: each
// answer is still exactly its own slice, none stalls, none is mixed up.
TEST_F(MediaClient, RangesInFlightTogetherEachGetTheirOwnSlice) {
  using namespace asio::experimental::awaitable_operators;
  // 24 pieces of 1 MiB each. Four workers share them, so up to four ranges are in flight at a
  // time.
  constexpr std::uint64_t kPiece = 1u << 20, kPieces = 24;
  const auto data = qmtest::pattern(kPiece * kPieces);
  media.write("many.bin", data);
  std::atomic<std::uint64_t> next{0};
  std::vector<std::string> wrong;
  std::mutex mu;
  auto worker = [&]() -> asio::awaitable<void> {
    for (;;) {
      // Each worker claims the next index atomically, so no piece is fetched twice; a worker ends
      // when the indexes run out.
      std::uint64_t i = next.fetch_add(1);
      if (i >= kPieces) co_return;
      auto got = co_await client->get_range(RequestKind::Segment, url("/media/many.bin"), i * kPiece, (i + 1) * kPiece - 1);
      // Taken only after the co_await, so the mutex is never held while the coroutine is
      // suspended. It guards `wrong`.
      std::lock_guard lock(mu);
      if (!got) {
        wrong.push_back(std::to_string(i) + ": " + got.error().full());
      } else if (text(*got) != data.substr(i * kPiece, kPiece)) {
        wrong.push_back(std::to_string(i) + ": other bytes");
      }
    }
  };
  // The lambda is a temporary, but it lives to the end of this full expression, and run returns
  // only once the coroutine is done. The captures stay valid for that time.
  nrt.run([&]() -> asio::awaitable<void> { co_await (worker() && worker() && worker() && worker()); }());
  // The message is evaluated only when the check fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(wrong.empty()) << wrong.front();
  EXPECT_EQ(log("/media/many.bin").size(), kPieces);
}

TEST_F(MediaClient, IgnoredRangeFailsOnceUnlessTheLengthFits) {
  const auto data = qmtest::pattern(5000);
  media.write("m.bin", data);
  // The service now answers with a plain 200 and the whole file, whatever range is asked.
  fault("/media/", {.ignore_range = true});
  auto ignored = range("/media/m.bin", 0, 1023);
  ASSERT_FALSE(ignored);
  // The client compares the body's length with the inclusive range, 1023 - 0 + 1 = 1024, and
  // refuses 5000 bytes instead of handing them over as the slice.
  EXPECT_EQ(ignored.error().full(), "http 200 ignored Range: got 5000 bytes, asked for 1024");
  EXPECT_EQ(log("/media/").size(), 1u);  // not retried

  auto whole = range("/media/m.bin", 0, 4999);
  ASSERT_TRUE(whole) << whole.error().full();  // a 200 of exactly the asked length is fine
  EXPECT_EQ(text(*whole), data);

  // A range written backwards has no length to check: a 200 passes.
  auto backwards = range("/media/m.bin", 10, 5);
  ASSERT_TRUE(backwards) << backwards.error().full();
  EXPECT_EQ(text(*backwards), data);
}

TEST_F(MediaClient, ShortPartialAnswerIsAnError) {
  media.write("m.bin", qmtest::pattern(5000));
  // The answer holds 512 bytes where 1024 were asked for.
  fault("/media/", {.short_body_bytes = 512});
  auto got = range("/media/m.bin", 0, 1023);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full(), "range answer too short: got 512 bytes, asked for 1024");
  // A single request: a short answer that ended normally is not retried, unlike a body that breaks
  // off.
  EXPECT_EQ(log("/media/").size(), 1u);
}

TEST_F(MediaClient, RangeAfterA503AndUnsatisfiableRange) {
  const auto data = qmtest::pattern(5000);
  media.write("m.bin", data);
  // The rule is used up by the first attempt, and then the file is served normally.
  fault("/media/", {.status = 503, .times = 1});
  auto after503 = range("/media/m.bin", 100, 199);
  ASSERT_TRUE(after503) << after503.error().full();
  EXPECT_EQ(text(*after503), data.substr(100, 100));
  auto reqs = log("/media/");
  ASSERT_EQ(reqs.size(), 2u);
  // The retry must carry the Range header again, or it would fetch the whole file.
  EXPECT_EQ(reqs[1].header("Range"), "bytes=100-199");
  EXPECT_GE(qmtest::gaps_ms(reqs)[0], 200 - 1);

  // The file has 5000 bytes, so its last offset is 4999 and this range starts just past the end.
  auto past_end = range("/media/m.bin", 5000, 5999);
  ASSERT_FALSE(past_end);
  EXPECT_EQ(past_end.error().full(), "http 416");
  EXPECT_EQ(log("/media/").size(), 3u);  // 416 is not retried
}

// An answer that breaks off mid-body leaves its bytes: the next attempt asks
// only for the rest, and the two are joined in order with nothing sent twice.
// When the rest is not that resource's (another validator, the whole file)
// or the bytes were not safe to keep (a weak validator), the range starts
// over, and the bytes are still the asked ones.
TEST_F(MediaClient, ABodyThatBreaksOffIsCompletedFromWhereItStopped) {
  const auto data = qmtest::pattern(300'000);
  media.write("r.bin", data);
  // Three attempts are enough for the longest case: the broken answer, the refused rest and the
  // fresh start.
  client->set_retry_policy({.base_delay = 1ms, .max_retries = 3, .jitter = 0.0f});
  const std::string whole = "bytes=1000-250999";
  struct Case {
    const char* what;
    localsvc::HeaderList first_headers;  // of the answer that breaks off
    std::optional<localsvc::Fault> then;  // the answers after it
    bool rest_asked;                     // the second request asks for the rest
    size_t requests;                     // the last one asks for the whole range unless it is the rest
  };
  // The cases vary what the first answer says about the resource and what the later ones say. A
  // strong ETag or none lets the bytes be kept; a weak one discards them, so the second request is
  // already for the whole range.
  const Case cases[] = {
      {"no validators", {}, std::nullopt, true, 2},
      {"the same ETag", {{"ETag", "\"v1\""}}, localsvc::Fault{.headers = {{"ETag", "\"v1\""}}}, true, 2},
      {"another ETag", {{"ETag", "\"v1\""}}, localsvc::Fault{.headers = {{"ETag", "\"v2\""}}}, true, 3},
      {"a weak ETag", {{"ETag", "W/\"v1\""}}, localsvc::Fault{.headers = {{"ETag", "W/\"v1\""}}}, false, 2},
      {"the rest answered with the whole file", {}, localsvc::Fault{.ignore_range = true, .times = 1}, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(svc->clear_faults().ok());
    ASSERT_TRUE(svc->clear_requests().ok());
    // The wider prefix is set first and stays in place, while the rule for r.bin serves the first
    // request and is then used up.
    if (c.then) fault("/media/r", *c.then);
    fault("/media/r.bin", {.close_after_bytes = 100'000, .times = 1, .headers = c.first_headers});
    auto got = range("/media/r.bin", 1000, 250'999);
    ASSERT_TRUE(got) << got.error().full();
    // A plain truth check, so a mismatch does not print 250,000 bytes.
    EXPECT_TRUE(text(*got) == data.substr(1000, 250'000)) << "other bytes";
    const auto reqs = log("/media/r.bin");
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs[0].header("Range"), whole);
    EXPECT_EQ(reqs[0].body_sent, 100'000u);
    // After 100,000 bytes from offset 1000 the rest starts at 101000, giving bytes=101000-250999.
    const std::string rest = fmt::format("bytes={}-250999", 1000 + reqs[0].body_sent);
    EXPECT_EQ(reqs[1].header("Range"), c.rest_asked ? rest : whole);
    if (c.requests == 2 && c.rest_asked) {
      // 100,000 bytes and then 150,000 make up the range exactly, so no byte was sent twice.
      EXPECT_EQ(reqs[0].body_sent + reqs[1].body_sent, 250'000u);
    }
    if (c.requests == 3) {
      EXPECT_EQ(reqs[2].header("Range"), whole);
    }
  }
}

// Bytes held from one call serve a later one only for the same address and
// range of the same resource: another host, or the file replaced meanwhile
// (another length), starts the range over.
TEST_F(MediaClient, HeldBytesResumeALaterCallOnlyForTheSameResource) {
  // A single attempt, so the broken call returns at once with its bytes in `held` and does not
  // complete the range itself.
  client->set_retry_policy({.base_delay = 1ms, .max_retries = 1, .jitter = 0.0f});
  struct Case {
    const char* what;
    std::string host;  // of the second call
    bool replaced;     // the file is another between the calls
    std::vector<std::string> ranges;  // asked by the second call
  };
  // Bytes 1000 to 39999 are held after the first call, so a resumed one starts at 40000. The other
  // host is the same service under another address, yet it gets the whole range. For the replaced
  // file two requests go out under a policy of one attempt, so starting over does not use up an
  // attempt.
  const Case cases[] = {
      {"the same address", "localhost", false, {"bytes=40000-49999"}},
      {"another host", "127.0.0.2", false, {"bytes=1000-49999"}},
      {"the file replaced", "localhost", true, {"bytes=40000-49999", "bytes=1000-49999"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto data = qmtest::pattern(60'000);
    media.write("h.bin", data);
    ASSERT_TRUE(svc->clear_faults().ok());
    fault("/media/h.bin", {.close_after_bytes = 39'000, .times = 1});
    // Owned by the test and passed to both calls: the first fills it, the second reads it and
    // leaves it empty.
    net::PartialRange held;
    auto broken = nrt.run(client->get_range(RequestKind::Segment, url("/media/h.bin"), 1000, 49'999, nullptr, nullptr,
                                            &held));
    ASSERT_FALSE(broken);
    EXPECT_EQ(held.bytes.size(), 39'000u);
    std::string now = data;
    if (c.replaced) {
      // 60,993 bytes with the pattern shifted by seven, so both the length and the content differ
      // from the first file. Joining old bytes to new ones would show in the comparison.
      now = qmtest::pattern(61'000).substr(7);
      media.write("h.bin", now);
    }
    // From here the log holds only the second call's requests.
    ASSERT_TRUE(svc->clear_requests().ok());
    auto got = nrt.run(client->get_range(RequestKind::Segment, svc->url(c.host, "/media/h.bin"), 1000, 49'999,
                                         nullptr, nullptr, &held));
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_TRUE(text(*got) == now.substr(1000, 49'000)) << "other bytes";
    std::vector<std::string> asked;
    for (const auto& r : log("/media/h.bin")) asked.push_back(r.header("Range").value_or(""));
    EXPECT_EQ(asked, c.ranges);
    // After a success nothing is left behind that a later call could join to another answer.
    EXPECT_TRUE(held.empty());
  }
}
