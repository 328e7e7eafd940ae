/*
 * Sends whole requests through the balancer to a local service while the tests control its
 * resolver, clock and random draw. Fixture supplies those parts to the balancers it makes, and
 * BalancedLoop adds a service on loopback addresses. Tests judge the outcome by status, body, the
 * balancer's log lines and the requests the service recorded. List age and quarantine follow the
 * fake clock, but connect and read limits take real time. Work queued on the io_context advances
 * only while a test runs it, hence the restart and run steps after some calls.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net_balance/balancer.h"
#include "net_test_support.h"
#include "support/log_capture.h"

namespace asio = boost::asio;
namespace nb = player::net_balance;
namespace net = player::net;
using namespace std::chrono_literals;

namespace {

// What the balancer logs.
struct BalancerLogs : player::testing::LogCapture {
  BalancerLogs() : player::testing::LogCapture("player::net_balance") {}
};

// Must outlive the balancers it makes, because their resolver and clock capture this. ctx is
// declared before net so that it still exists when net is closed and destroyed.
struct Fixture {
  asio::io_context ctx;
  std::shared_ptr<net::NetContext> net = net::NetContext::create(ctx.get_executor());
  ~Fixture() { net->close(); }
  // Fake time in milliseconds; it moves only through advance, so a test can cross hours at once.
  std::atomic<std::int64_t> clock_ms{1'000'000'000};
  std::atomic<int> resolves{0};
  std::mutex mu;
  std::vector<net::SocketAddr> answer;  // guarded by mu
  bool fail = false;                    // guarded by mu

  nb::Balancer make(std::function<std::size_t(std::size_t)> rng = nullptr) {
    nb::CoreConfig c;
    c.flavor = nb::kPlayerFlavor;
    c.base = net::Client::build(net, net::client_builder(10s, localsvc::LocalService::ca_file())).value();
    c.factory = [](std::chrono::milliseconds l) { return net::client_builder(l, localsvc::LocalService::ca_file()); };
    // Ignores host and port and gives every name the same answer. Failed lookups are counted too.
    // Nothing is awaited while the lock is held, so it does not stay locked across a suspension.
    c.resolver = [this](std::string, std::uint16_t) -> asio::awaitable<player::Result<std::vector<net::SocketAddr>>> {
      ++resolves;
      std::lock_guard l(mu);
      if (fail) co_return player::Err(player::Error("lookup failed"));
      co_return answer;
    };
    c.prober = nb::default_prober();
    c.clock = [this] { return nb::Clock::time_point{} + std::chrono::milliseconds(clock_ms.load()); };
    // Without a draw function the configuration keeps its own default.
    if (rng) c.rng = std::move(rng);
    return nb::Balancer::with_config(std::move(c));
  }
  void set_answer(std::vector<net::SocketAddr> a) {
    std::lock_guard l(mu);
    answer = std::move(a);
  }
  void advance(std::chrono::milliseconds d) { clock_ms += d.count(); }
};

net::SocketAddr lo(int last, std::uint16_t port) { return net::SocketAddr::v4(127, 0, 0, static_cast<std::uint8_t>(last), port); }

// Always draws the last index: the highest healthy address wins ties.
std::size_t last_index(std::size_t n) { return n == 0 ? 0 : n - 1; }

// The URL carries a host name, not an address, so the request goes through the resolver and the
// balancer instead of straight out.
net::Request get(const localsvc::LocalService& s, const std::string& path, std::string method = "GET") {
  net::Request r;
  r.method = std::move(method);
  r.url = s.url("media.quellmont.test", path);
  return r;
}

std::string text(const nb::Full& f) { return std::string(f.body->begin(), f.body->end()); }

}  // namespace

TEST(HostTable, FreshWithinAMinuteOneBackgroundRefreshAfter) {
  Fixture fx;
  fx.set_answer({lo(1, 443), lo(2, 443)});
  auto b = fx.make();
  auto h = qmtest::run(fx.ctx, b.host("cdn.quellmont.test", 443));
  ASSERT_TRUE(h);
  EXPECT_EQ(fx.resolves, 1);
  fx.advance(59s);
  (void)qmtest::run(fx.ctx, b.host("cdn.quellmont.test", 443));
  EXPECT_EQ(fx.resolves, 1);
  // 59 s and 1 s make the list exactly 60 s old, the point at which it counts as stale.
  fx.advance(1s);
  fx.set_answer({lo(1, 443), lo(2, 443), lo(3, 443)});
  // Stale calls still succeed from the old list, and five of them may start only one refresh
  // between them.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(qmtest::run(fx.ctx, b.host("cdn.quellmont.test", 443)));
  fx.ctx.restart();
  // run() stops as soon as its own coroutine is done, so a refresh may still be queued; this lets
  // it finish before the counts are read.
  fx.ctx.poll();
  EXPECT_EQ(fx.resolves, 2);
  // The handle from the first call sees three addresses, so the refresh updates the entry in place
  // and does not replace it.
  EXPECT_EQ(b.core()->address_count(*h), 3u);
  EXPECT_FALSE((*h)->refreshing.load());
  // Case matters for the table.
  (void)qmtest::run(fx.ctx, b.host("CDN.quellmont.test", 443));
  // The name in capitals has no entry yet and needs a lookup of its own, the third.
  EXPECT_EQ(fx.resolves, 3);
}

TEST(HostTable, OldListSurvivesResolverErrorsForADay) {
  Fixture fx;
  fx.set_answer({lo(1, 443), lo(2, 443)});
  auto b = fx.make();
  ASSERT_TRUE(qmtest::run(fx.ctx, b.host("x.quellmont.test", 443)));
  {
    std::lock_guard l(fx.mu);
    fx.fail = true;
  }
  fx.advance(2h);
  // The list is two hours old and the lookup now fails, yet the old addresses are still handed
  // out.
  EXPECT_TRUE(qmtest::run(fx.ctx, b.host("x.quellmont.test", 443)));
  fx.advance(23h);
  // 2 h and 23 h make 25 h since the last good lookup, more than a day, so the old list no longer
  // counts.
  EXPECT_FALSE(qmtest::run(fx.ctx, b.host("x.quellmont.test", 443)));
  // A name that was never resolved has no old list to fall back on.
  EXPECT_FALSE(qmtest::run(fx.ctx, b.host("never.quellmont.test", 443)));
}

class BalancedLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = localsvc::LocalService::start({.addresses = {"127.0.0.1", "127.0.0.2"},
                                            .dead_addresses = {"127.0.0.4"},
                                            .silent_addresses = {"127.0.0.5"}});
    // A fatal failure in SetUp makes gtest skip the test body, so srv is filled whenever a test
    // uses it.
    ASSERT_TRUE(s.ok()) << s.error().full();
    srv.emplace(std::move(*s));
    // 127.0.0.3 has no listener: connections are refused.
    fx.set_answer({lo(1, srv->port()), lo(2, srv->port()), lo(3, srv->port())});
    fault("/ok", {.status = 200, .body = "ok"});
  }
  // A failed ASSERT returns from this helper only: the calling test is marked as failed but goes
  // on.
  void fault(std::string_view prefix, const localsvc::Fault& f) { ASSERT_TRUE(srv->set_fault(prefix, f).ok()); }
  // Answers status with "from <address>" on each listening address.
  void by_addr(const std::string& prefix, unsigned on1, unsigned on2) {
    fault(prefix, {.status = on1, .body = "from 127.0.0.1", .address = "127.0.0.1"});
    fault(prefix, {.status = on2, .body = "from 127.0.0.2", .address = "127.0.0.2"});
  }
  std::vector<localsvc::LoggedRequest> log() { return qmtest::requests(*srv); }
  std::string p() const { return std::to_string(srv->port()); }

  Fixture fx;
  std::optional<localsvc::LocalService> srv;
};


TEST_F(BalancedLoop, ConnectFailureMovesOnAndQuarantines) {
  BalancerLogs logs;
  by_addr("/by-addr", 200, 200);
  auto b = fx.make(last_index);
  auto got = qmtest::run(fx.ctx, b.send_full(get(*srv, "/by-addr")));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(text(*got), "from 127.0.0.2");
  EXPECT_TRUE(logs.has("[net] media.quellmont.test: 127.0.0.3:" + p() + " failed (ConnectFail), moving on"));
  EXPECT_TRUE(logs.has("[net] media.quellmont.test: 127.0.0.3:" + p() + " left out for 30 s"));
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 1u);  // the first address is never reached
  EXPECT_EQ(reqs[0].local_address, "127.0.0.2");
  // The connection goes to a chosen address, but the Host header must keep the name from the URL.
  EXPECT_EQ(reqs[0].header("Host"), "media.quellmont.test:" + p());
}

TEST_F(BalancedLoop, FailsOverPastDeadAndRefusedAddressesWithinTheConnectLimit) {
  BalancerLogs logs;
  // Highest first: 127.0.0.4 takes no connection, 127.0.0.3 refuses, 127.0.0.1 answers.
  fx.set_answer({lo(1, srv->port()), lo(3, srv->port()), lo(4, srv->port())});
  auto b = fx.make(last_index);
  auto start = std::chrono::steady_clock::now();
  auto got = qmtest::run(fx.ctx, b.send_full(get(*srv, "/ok")));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  // Three addresses: 4 s to connect each; the dead one costs exactly that.
  EXPECT_GE(took, 3900ms);
  // The dead address takes 4 s of this, leaving 3 s for the refusal and the answer. A second full
  // connect wait would reach 8 s and fail.
  EXPECT_LT(took, 7s);
  for (const char* a : {"127.0.0.4", "127.0.0.3"}) {
    EXPECT_TRUE(logs.has("[net] media.quellmont.test: " + std::string(a) + ":" + p() + " failed (ConnectFail), moving on")) << a;
    EXPECT_TRUE(logs.has("[net] media.quellmont.test: " + std::string(a) + ":" + p() + " left out for 30 s")) << a;
  }
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].local_address, "127.0.0.1");

  // Both stay left out: the next call goes straight to the live address.
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(qmtest::run(fx.ctx, b.send_full(get(*srv, "/ok"))));
  // Well below the 4 s connect limit, so the dead address cannot have been tried again.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(log().size(), 2u);
}

TEST_F(BalancedLoop, SilentAddressIsAConnectFailure) {
  BalancerLogs logs;
  fx.set_answer({lo(1, srv->port()), lo(5, srv->port())});
  auto b = fx.make(last_index);
  auto got = qmtest::run(fx.ctx, b.send_full(get(*srv, "/ok")));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(logs.has("[net] media.quellmont.test: 127.0.0.5:" + p() + " failed (ConnectFail), moving on"));
  EXPECT_EQ(log().size(), 1u);
}

// .3 refuses, then .2 and .1 each answer 502. The caller gets the last answer as a normal result,
// not an error, and no address is asked twice.
TEST_F(BalancedLoop, EveryAddressFailingReturnsLastAnswerOncePerAddress) {
  BalancerLogs logs;
  by_addr("/by-addr", 502, 502);
  auto b = fx.make(last_index);
  auto got = qmtest::run(fx.ctx, b.send_full(get(*srv, "/by-addr")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 502);
  EXPECT_EQ(text(*got), "from 127.0.0.1");
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].local_address, "127.0.0.2");
  EXPECT_EQ(reqs[1].local_address, "127.0.0.1");
  // Different client ports show that the second attempt opened its own connection.
  EXPECT_NE(reqs[0].peer_port, reqs[1].peer_port);
  EXPECT_TRUE(logs.has("[net] media.quellmont.test: 127.0.0.2:" + p() + " answered 502 Bad Gateway, moving on"));
}

TEST_F(BalancedLoop, MethodDecidesWhatMovesOn) {
  auto b = fx.make(last_index);
  // POST: a refused connection moves on, a 502 answer does not.
  by_addr("/by-addr", 200, 502);
  auto post = qmtest::run(fx.ctx, b.send_full(get(*srv, "/by-addr", "POST")));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 502);
  // The log count grows through the whole test: 1 here, 4 after the three calls that end at once,
  // and 6 at the end.
  EXPECT_EQ(log().size(), 1u);
  // 503 with Retry-After, 500 and 404 end the call at once.
  fault("/busy", {.status = 503, .retry_after = "Wed, 21 Oct 2026 07:28:00 GMT"});
  auto r503 = qmtest::run(fx.ctx, b.send_full(get(*srv, "/busy")));
  ASSERT_TRUE(r503);
  EXPECT_EQ(r503->status, 503);
  fault("/s500", {.status = 500});
  auto r500 = qmtest::run(fx.ctx, b.send_full(get(*srv, "/s500")));
  ASSERT_TRUE(r500);
  EXPECT_EQ(r500->status, 500);
  // No fault is set for this path, so the service itself gives the 404.
  auto r404 = qmtest::run(fx.ctx, b.send_full(get(*srv, "/missing")));
  ASSERT_TRUE(r404);
  EXPECT_EQ(r404->status, 404);
  EXPECT_EQ(log().size(), 4u);
  // 503 without Retry-After moves on; the last attempt (127.0.0.3, refused) is what comes back.
  fault("/down", {.status = 503});
  // .3 has been left out since the first call and the fake clock has not moved, so it comes last:
  // .2 and .1 answer 503 first, adding two log entries.
  auto down = qmtest::run(fx.ctx, b.send_full(get(*srv, "/down")));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().connect);
  EXPECT_EQ(log().size(), 6u);
}

// The request had reached the service before the limit ran out, so it may have been acted on, and
// sending it again could do the work twice. A refused connection carries no such risk, which is
// why .3 can be passed over first.
TEST_F(BalancedLoop, PostLostToTheReadLimitIsNotRepeated) {
  auto b = fx.make(last_index);
  fault("/slow", {.hang = true});
  auto r = get(*srv, "/slow", "POST");
  r.timeout = 400ms;
  auto got = qmtest::run(fx.ctx, b.send_full(std::move(r)));
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().connect);
  EXPECT_EQ(log().size(), 1u);
}

TEST_F(BalancedLoop, BrokenBodyMovesOnWithoutReuseAcrossPins) {
  auto b = fx.make(last_index);
  // The client sees status 200 and then loses the connection after 10 of 1000 bytes. send_full
  // must therefore read the body within the attempt to be able to move on.
  fault("/break", {.status = 200, .body = std::string(1000, 'b'), .close_after_bytes = 10});
  auto got = qmtest::run(fx.ctx, b.send_full(get(*srv, "/break")));
  ASSERT_FALSE(got);  // both listening addresses break off
  EXPECT_EQ(got.error().kind, net::HttpErrorKind::Body);
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].local_address, reqs[1].local_address);
}

TEST_F(BalancedLoop, PinnedConnectionsAreKeptPerAddressNeverShared) {
  // Draws alternate so both addresses carry requests.
  std::size_t n = 0;
  fx.set_answer({lo(1, srv->port()), lo(2, srv->port())});
  // For two candidates the draws run 0, 0, 1, 1 and repeat.
  auto b = fx.make([&n](std::size_t k) { return (n++ / 2) % k; });
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(qmtest::run(fx.ctx, b.send_full(get(*srv, "/ok"))));
  // Collects the distinct client ports per address. Six requests with one port on each side mean
  // one connection per address, reused.
  std::map<std::string, std::set<std::uint16_t>> ports;
  for (auto& r : log()) ports[r.local_address].insert(r.peer_port);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports["127.0.0.1"].size(), 1u);
  EXPECT_EQ(ports["127.0.0.2"].size(), 1u);
  EXPECT_NE(*ports["127.0.0.1"].begin(), *ports["127.0.0.2"].begin());
}

TEST_F(BalancedLoop, LiteralsAndLocalhostGoStraightOut) {
  auto b = fx.make(last_index);
  // The capitals in LOCALHOST check that the name is recognised whatever its case.
  for (const char* host : {"127.0.0.1", "LOCALHOST", "::1"}) {
    net::Request r;
    r.url = srv->url(host, "/ok");
    auto got = qmtest::run(fx.ctx, b.send_full(std::move(r)));
    if (std::string_view(host) == "::1") {
      ASSERT_FALSE(got);  // nothing listens on ::1 here; sent straight, not balanced
      EXPECT_TRUE(got.error().connect) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 200);
  }
  // No lookup at all shows that these hosts bypassed the host table.
  EXPECT_EQ(fx.resolves, 0);
}

TEST_F(BalancedLoop, QuarantinedAddressIsProbedTriedAndBack) {
  BalancerLogs logs;
  auto b = fx.make(last_index);
  ASSERT_TRUE(qmtest::run(fx.ctx, b.send_full(get(*srv, "/ok"))));
  ASSERT_TRUE(logs.has("[net] media.quellmont.test: 127.0.0.3:" + p() + " left out for 30 s"));
  // 127.0.0.3 is left out; bring it up and let its quarantine end.
  auto third = localsvc::LocalService::start({.addresses = {"127.0.0.3"}, .port = srv->port()});
  ASSERT_TRUE(third.ok()) << third.error().full();
  ASSERT_TRUE(third->set_fault("/by-addr", {.status = 200, .body = "from 127.0.0.3"}).ok());
  auto h = *qmtest::run(fx.ctx, b.host("media.quellmont.test", srv->port()));
  fx.advance(29s);
  ASSERT_TRUE(qmtest::run(fx.ctx, b.send_full(get(*srv, "/ok"))));  // still left out: no probe
  fx.ctx.restart();
  // Gives a probe started too early real time to finish, so the check below would notice it.
  fx.ctx.run_for(100ms);
  {
    std::lock_guard l(h->mu);
    EXPECT_TRUE(h->state.addrs[2].health.is(nb::Health::State::Quarantined));
  }
  fx.advance(1s);
  ASSERT_TRUE(qmtest::run(fx.ctx, b.send_full(get(*srv, "/ok"))));  // starts the probe
  // Polls for up to 2 s of real time. The lock is taken only after each run, since a handler that
  // needs it would otherwise block this same thread.
  for (int i = 0; i < 100; ++i) {
    fx.ctx.restart();
    fx.ctx.run_for(20ms);
    std::lock_guard l(h->mu);
    if (h->state.addrs[2].health.is(nb::Health::State::Trial)) break;
  }
  {
    std::lock_guard l(h->mu);
    ASSERT_TRUE(h->state.addrs[2].health.is(nb::Health::State::Trial));
  }
  // An address on trial takes part in the draw again, and last_index picks it; its good answer
  // ends the trial.
  auto got = qmtest::run(fx.ctx, b.send_full(get(*srv, "/by-addr")));
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "from 127.0.0.3");
  EXPECT_TRUE(logs.has("[net] media.quellmont.test: 127.0.0.3:" + p() + " is back"));
  auto on_third = qmtest::requests(*third);
  ASSERT_EQ(on_third.size(), 1u);  // the probe is TCP only
  EXPECT_EQ(on_third[0].header("Host"), "media.quellmont.test:" + p());
}

TEST_F(BalancedLoop, RefusedProbeDoublesTheQuarantine) {
  BalancerLogs logs;
  auto b = fx.make(last_index);
  const std::string third = "[net] media.quellmont.test: 127.0.0.3:" + p();
  ASSERT_TRUE(qmtest::run(fx.ctx, b.send_full(get(*srv, "/ok"))));
  ASSERT_TRUE(logs.has(third + " left out for 30 s"));
  // Runs the context in 20 ms steps until the line appears, for about 2 s at most. Each duration
  // waited for is different, so an earlier line cannot satisfy a later wait.
  auto wait_for = [&](const std::string& line) {
    for (int i = 0; i < 100 && !logs.has(line); ++i) {
      fx.ctx.restart();
      fx.ctx.run_for(20ms);
    }
    return logs.has(line);
  };
  // Each round lets exactly the current quarantine run out, and the refused probe then doubles it:
  // 30 to 60, 60 to 120, 120 to 240 s.
  for (int secs : {30, 60, 120}) {
    fx.advance(std::chrono::seconds(secs));
    ASSERT_TRUE(qmtest::run(fx.ctx, b.send_full(get(*srv, "/ok"))));  // starts the probe, which is refused
    EXPECT_TRUE(wait_for(third + " left out for " + std::to_string(secs * 2) + " s")) << secs;
  }
  // Every answer came from a live address; the probes never reached the service.
  for (auto& r : log()) EXPECT_NE(r.local_address, "127.0.0.3");
  // One request before the loop and one in each of its three rounds.
  EXPECT_EQ(log().size(), 4u);
}
