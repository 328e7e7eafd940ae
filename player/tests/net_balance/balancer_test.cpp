#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net_balance/balancer.h"
#include "test_server.h"
#include "utils/log.h"

namespace asio = boost::asio;
namespace nb = player::net_balance;
namespace net = player::net;
using namespace std::chrono_literals;

namespace {

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    player::log::set_filter([](player::log::Level, std::string_view t) { return t == "player::net_balance"; });
    player::log::set_sink([this](const player::log::Record& r) {
      std::lock_guard l(mu);
      lines.emplace_back(r.message);
    });
  }
  ~LogCapture() {
    player::log::set_sink(nullptr);
    player::log::set_filter(nullptr);
  }
  bool has(const std::string& text) {
    std::lock_guard l(mu);
    for (auto& s : lines)
      if (s == text) return true;
    return false;
  }
};

struct Fixture {
  asio::io_context ctx;
  std::atomic<std::int64_t> clock_ms{1'000'000'000};
  std::atomic<int> resolves{0};
  std::mutex mu;
  std::vector<net::SocketAddr> answer;  // guarded by mu
  bool fail = false;                    // guarded by mu

  nb::Balancer make(std::function<std::size_t(std::size_t)> rng = nullptr) {
    nb::CoreConfig c;
    c.flavor = nb::kPlayerFlavor;
    c.base = net::Client::build(net::client_builder(10s, qmtest::TlsServer::ca_file())).value();
    c.factory = [](std::chrono::milliseconds l) { return net::client_builder(l, qmtest::TlsServer::ca_file()); };
    c.resolver = [this](std::string, std::uint16_t) -> asio::awaitable<player::Result<std::vector<net::SocketAddr>>> {
      ++resolves;
      std::lock_guard l(mu);
      if (fail) co_return player::Err(player::Error("lookup failed"));
      co_return answer;
    };
    c.prober = nb::default_prober();
    c.clock = [this] { return nb::Clock::time_point{} + std::chrono::milliseconds(clock_ms.load()); };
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

net::Request get(const qmtest::TlsServer& s, const std::string& path, std::string method = "GET") {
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
  fx.advance(1s);
  fx.set_answer({lo(1, 443), lo(2, 443), lo(3, 443)});
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(qmtest::run(fx.ctx, b.host("cdn.quellmont.test", 443)));
  fx.ctx.restart();
  fx.ctx.poll();
  EXPECT_EQ(fx.resolves, 2);
  EXPECT_EQ(b.core()->address_count(*h), 3u);
  EXPECT_FALSE((*h)->refreshing.load());
  // Case matters for the table.
  (void)qmtest::run(fx.ctx, b.host("CDN.quellmont.test", 443));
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
  EXPECT_TRUE(qmtest::run(fx.ctx, b.host("x.quellmont.test", 443)));
  fx.advance(23h);
  EXPECT_FALSE(qmtest::run(fx.ctx, b.host("x.quellmont.test", 443)));
  EXPECT_FALSE(qmtest::run(fx.ctx, b.host("never.quellmont.test", 443)));
}

class BalancedLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = qmtest::TlsServer::start({"127.0.0.1", "127.0.0.2"});
    ASSERT_TRUE(srv);
    // 127.0.0.3 has no listener: connections are refused.
    fx.set_answer({lo(1, srv->port()), lo(2, srv->port()), lo(3, srv->port())});
  }
  Fixture fx;
  std::unique_ptr<qmtest::TlsServer> srv;
};

TEST_F(BalancedLoop, ConnectFailureMovesOnAndQuarantines) {
  LogCapture logs;
  auto b = fx.make(last_index);
  auto got = qmtest::run(fx.ctx, b.send_full(get(*srv, "/by-addr/")));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(text(*got), "from 127.0.0.2");
  auto p = std::to_string(srv->port());
  EXPECT_TRUE(logs.has("[net] media.quellmont.test: 127.0.0.3:" + p + " failed (ConnectFail), moving on"));
  EXPECT_TRUE(logs.has("[net] media.quellmont.test: 127.0.0.3:" + p + " left out for 30 s"));
  EXPECT_EQ(srv->requests().size(), 1u);  // the third address is never reached
}

TEST_F(BalancedLoop, EveryAddressFailingReturnsLastAnswerOncePerAddress) {
  LogCapture logs;
  auto b = fx.make(last_index);
  auto got = qmtest::run(fx.ctx, b.send_full(get(*srv, "/by-addr/127.0.0.1=502;127.0.0.2=502")));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 502);
  EXPECT_EQ(text(*got), "from 127.0.0.1");
  auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].local, "127.0.0.2");
  EXPECT_EQ(reqs[1].local, "127.0.0.1");
  EXPECT_TRUE(logs.has("[net] media.quellmont.test: 127.0.0.2:" + std::to_string(srv->port()) +
                       " answered 502 Bad Gateway, moving on"));
}

TEST_F(BalancedLoop, MethodDecidesWhatMovesOn) {
  auto b = fx.make(last_index);
  // POST: a refused connection moves on, a 502 answer does not.
  auto post = qmtest::run(fx.ctx, b.send_full(get(*srv, "/by-addr/127.0.0.2=502", "POST")));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 502);
  EXPECT_EQ(srv->requests().size(), 1u);
  // 503 with Retry-After and 500 end the call at once.
  auto r503 = qmtest::run(fx.ctx, b.send_full(get(*srv, "/status/503?retry_after=1")));
  EXPECT_EQ(r503->status, 503);
  auto r500 = qmtest::run(fx.ctx, b.send_full(get(*srv, "/status/500")));
  EXPECT_EQ(r500->status, 500);
  EXPECT_EQ(srv->requests().size(), 3u);
}

TEST_F(BalancedLoop, BrokenBodyMovesOnWithoutReuseAcrossPins) {
  auto b = fx.make(last_index);
  auto got = qmtest::run(fx.ctx, b.send_full(get(*srv, "/break")));
  ASSERT_FALSE(got);  // both listening addresses break off
  EXPECT_EQ(got.error().kind, net::HttpErrorKind::Body);
  auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].local, reqs[1].local);
}

TEST_F(BalancedLoop, LiteralsAndLocalhostGoStraightOut) {
  auto b = fx.make(last_index);
  for (const char* host : {"127.0.0.1", "LOCALHOST"}) {
    net::Request r;
    r.url = srv->url(host, "/status/204");
    auto got = qmtest::run(fx.ctx, b.send_full(std::move(r)));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 204);
  }
  EXPECT_EQ(fx.resolves, 0);
}

TEST_F(BalancedLoop, QuarantinedAddressIsProbedTriedAndBack) {
  LogCapture logs;
  auto b = fx.make(last_index);
  ASSERT_TRUE(qmtest::run(fx.ctx, b.send_full(get(*srv, "/status/200"))));
  // 127.0.0.3 is left out; bring it up and let its quarantine end.
  auto third = qmtest::TlsServer::start({"127.0.0.3"}, srv->port());
  ASSERT_TRUE(third);
  fx.advance(30s);
  auto h = *qmtest::run(fx.ctx, b.host("media.quellmont.test", srv->port()));
  ASSERT_TRUE(qmtest::run(fx.ctx, b.send_full(get(*srv, "/status/200"))));  // starts the probe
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
  auto got = qmtest::run(fx.ctx, b.send_full(get(*srv, "/by-addr/")));
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "from 127.0.0.3");
  EXPECT_TRUE(logs.has("[net] media.quellmont.test: 127.0.0.3:" + std::to_string(srv->port()) + " is back"));
}
