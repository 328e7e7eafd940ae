#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/http_client.h"
#include "test_server.h"

namespace asio = boost::asio;
namespace net = player::net;
namespace nb = player::net_balance;
using net::RequestKind;
using namespace std::chrono_literals;

namespace {

// Interceptor with a scripted answer; counts its calls.
class Scripted : public net::RequestInterceptor {
 public:
  std::function<player::Result<net::PreparedRequest>(std::string)> answer;
  std::chrono::milliseconds delay{0};
  std::atomic<int> calls{0};
  asio::awaitable<player::Result<net::PreparedRequest>> intercept(std::string url, RequestKind) override {
    ++calls;
    if (delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return answer(std::move(url));
  }
};

net::PreparedRequest plain(std::string url, net::Headers h = {}) { return {std::move(url), std::move(h), std::nullopt, nullptr}; }

std::string text(const net::Bytes& b) { return std::string(b->begin(), b->end()); }

class MediaClient : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = qmtest::TlsServer::start({"127.0.0.1", "127.0.0.2"});
    ASSERT_TRUE(srv);
    balancer_resolves = std::make_shared<std::atomic<int>>(0);
    auto port = srv->port();
    auto counter = balancer_resolves;
    auto base = net::Client::build(net::client_builder(10s, qmtest::TlsServer::ca_file())).value();
    auto bal = nb::Balancer::with(
        base, [](std::chrono::milliseconds l) { return net::client_builder(l, qmtest::TlsServer::ca_file()); },
        [port, counter](std::string, std::uint16_t) -> asio::awaitable<player::Result<std::vector<net::SocketAddr>>> {
          ++*counter;
          co_return std::vector<net::SocketAddr>{net::SocketAddr::v4(127, 0, 0, 1, port), net::SocketAddr::v4(127, 0, 0, 2, port),
                                                 net::SocketAddr::v4(127, 0, 0, 3, port)};
        },
        nb::default_prober());
    net::HttpClientOptions o;
    o.ca_file = qmtest::TlsServer::ca_file();
    o.balancer = bal;
    o.interceptor_timeout = 300ms;
    client = net::HttpClient::create(o);
  }
  player::Result<net::Bytes> get(RequestKind kind, std::string url) { return qmtest::run(ctx, client->get(kind, std::move(url))); }
  std::vector<double> gaps(const std::string& prefix) {
    auto reqs = srv->requests_for(prefix);
    std::vector<double> out;
    for (std::size_t i = 1; i < reqs.size(); ++i) out.push_back(reqs[i].t - reqs[i - 1].t);
    return out;
  }

  asio::io_context ctx;
  std::unique_ptr<qmtest::TlsServer> srv;
  std::shared_ptr<net::HttpClient> client;
  std::shared_ptr<std::atomic<int>> balancer_resolves;
};

}  // namespace

TEST_F(MediaClient, DefaultInterceptorSendsPlainGet) {
  auto got = get(RequestKind::Segment, srv->url("localhost", "/echo"));
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(text(*got).substr(0, 4), "GET\n");
  auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].headers.size(), 1u);  // Host only
}

TEST_F(MediaClient, InterceptorShapesTheRequestOncePerCall) {
  auto icp = std::make_shared<Scripted>();
  auto target = srv->url("localhost", "/seq/shape/503,200");
  icp->answer = [target](std::string) {
    return player::Result<net::PreparedRequest>(plain(target, {{"X-Dup", "1"}, {"X-Dup", "2"}}));
  };
  client->set_interceptor(icp);
  auto got = get(RequestKind::InitSegment, "https://elsewhere.invalid/x");
  ASSERT_TRUE(got) << got.error().full();
  EXPECT_EQ(icp->calls, 1);
  auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].headers[1], (std::pair<std::string, std::string>{"X-Dup", "1"}));
  EXPECT_EQ(reqs[1].headers[2], (std::pair<std::string, std::string>{"X-Dup", "2"}));
}

TEST_F(MediaClient, InterceptorErrorsAndTimeoutEndTheCallUnsent) {
  auto icp = std::make_shared<Scripted>();
  icp->answer = [](std::string) { return player::Result<net::PreparedRequest>(player::Err(player::Error("no token"))); };
  client->set_interceptor(icp);
  auto failed = get(RequestKind::Segment, srv->url("localhost", "/status/200"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "interceptor: no token");

  icp->delay = 1h;
  auto late = get(RequestKind::Segment, srv->url("localhost", "/status/200"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full(), "interceptor timeout (300ms)");
  EXPECT_TRUE(srv->requests().empty());
}

TEST_F(MediaClient, DefaultInterceptorLimitIsTenSeconds) {
  auto c = net::HttpClient::create({.ca_file = qmtest::TlsServer::ca_file()});
  auto icp = std::make_shared<Scripted>();
  icp->delay = 1h;
  c->set_interceptor(icp);
  auto start = std::chrono::steady_clock::now();
  auto late = qmtest::run(ctx, c->get(RequestKind::Segment, srv->url("localhost", "/status/200")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full(), "interceptor timeout (10000ms)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(MediaClient, SwappedInterceptorOnlyAffectsLaterCalls) {
  auto old_icp = std::make_shared<Scripted>();
  old_icp->delay = 100ms;
  auto old_url = srv->url("localhost", "/status/201");
  old_icp->answer = [old_url](std::string) { return player::Result<net::PreparedRequest>(plain(old_url)); };
  auto new_icp = std::make_shared<Scripted>();
  auto new_url = srv->url("localhost", "/status/202");
  new_icp->answer = [new_url](std::string) { return player::Result<net::PreparedRequest>(plain(new_url)); };
  client->set_interceptor(old_icp);
  auto call = [](std::shared_ptr<net::HttpClient> c) -> asio::awaitable<bool> {
    co_return (co_await c->get(RequestKind::Segment, "x")).ok();
  };
  auto first = asio::co_spawn(ctx, call(client), asio::use_future);
  ctx.run_for(30ms);  // the call now waits on the old interceptor
  client->set_interceptor(new_icp);
  while (first.wait_for(0s) != std::future_status::ready) ctx.run_one_for(50ms);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(get(RequestKind::Segment, "y"));
  auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/status/201");
  EXPECT_EQ(reqs[1].target, "/status/202");
}

TEST_F(MediaClient, RetriesTransientStatusesWithinJitterWindows) {
  auto got = get(RequestKind::Segment, srv->url("localhost", "/status/503"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().full(), "http 503");
  auto g = gaps("/status/503");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_GE(g[0], 0.200);
  EXPECT_LT(g[0], 0.300 + 0.08);
  EXPECT_GE(g[1], 0.400);
  EXPECT_LT(g[1], 0.600 + 0.08);
}

TEST_F(MediaClient, StatusTable) {
  struct Case { int status; std::size_t attempts; };
  client->set_retry_policy({.base_delay = 1ms, .max_delay = 2ms, .max_retries = 3, .multiplier = 2.0f, .jitter = 0.0f});
  for (auto c : std::vector<Case>{{404, 1}, {501, 1}, {505, 1}, {416, 1}, {408, 3}, {425, 3}, {429, 3}, {500, 3}, {502, 3}, {504, 3}}) {
    auto path = "/status/" + std::to_string(c.status);
    auto got = get(RequestKind::Segment, srv->url("localhost", path));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full(), "http " + std::to_string(c.status));
    EXPECT_EQ(srv->requests_for(path).size(), c.attempts) << c.status;
  }
}

TEST_F(MediaClient, RecoversAfterOneSleepAndZeroRetriesSendsNothing) {
  auto got = get(RequestKind::Segment, srv->url("localhost", "/seq/a/429,200"));
  ASSERT_TRUE(got);
  EXPECT_EQ(text(*got), "ok");
  client->set_retry_policy({.max_retries = 0});
  auto none = get(RequestKind::Segment, srv->url("localhost", "/status/200"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full(), "exhausted retries");
  EXPECT_EQ(srv->requests().size(), 2u);
}

TEST_F(MediaClient, BrokenBodiesAndUnusableHeadersAreRetried) {
  client->set_retry_policy({.base_delay = 1ms, .max_retries = 2, .jitter = 0.0f});
  auto seg = get(RequestKind::Segment, srv->url("localhost", "/break"));
  ASSERT_FALSE(seg);
  EXPECT_EQ(seg.error().full().rfind("body read: ", 0), 0u) << seg.error().full();
  EXPECT_EQ(srv->requests_for("/break").size(), 2u);

  auto icp = std::make_shared<Scripted>();
  icp->answer = [](std::string url) { return player::Result<net::PreparedRequest>(plain(url, {{"Bad Name", "v"}})); };
  client->set_interceptor(icp);
  auto bad = get(RequestKind::Segment, srv->url("localhost", "/status/200"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().full().find("invalid header name"), std::string::npos);
  EXPECT_EQ(icp->calls, 1);
}

TEST_F(MediaClient, ManifestsGoThroughTheBalancerSegmentsNever) {
  auto url = srv->url("media.quellmont.test", "/by-addr/");
  ASSERT_TRUE(get(RequestKind::Manifest, url));
  EXPECT_EQ(*balancer_resolves, 1);
  // A segment for the same name resolves through the OS and fails: it never touches the balancer.
  client->set_retry_policy({.max_retries = 1});
  EXPECT_FALSE(get(RequestKind::Segment, url));
  EXPECT_EQ(*balancer_resolves, 1);
}

TEST_F(MediaClient, Ranges) {
  std::string data(5000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  srv->write_media("m.bin", data);
  auto ok = qmtest::run(ctx, client->get_range(RequestKind::Segment, srv->url("localhost", "/media/m.bin"), 0, 1023));
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(text(*ok), data.substr(0, 1024));
  EXPECT_EQ(srv->requests().back().headers.back(), (std::pair<std::string, std::string>{"Range", "bytes=0-1023"}));

  auto ignored = qmtest::run(ctx, client->get_range(RequestKind::Segment, srv->url("localhost", "/media/m.bin?ignore_range=1"), 0, 1023));
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().full(), "http 200 ignored Range: got 5000 bytes, asked for 1024");
  EXPECT_EQ(srv->requests_for("/media/m.bin?ignore_range").size(), 1u);

  auto whole = qmtest::run(ctx, client->get_range(RequestKind::Segment, srv->url("localhost", "/media/m.bin?ignore_range=1"), 0, 4999));
  ASSERT_TRUE(whole);  // a 200 of exactly the asked length is fine

  auto short206 = qmtest::run(ctx, client->get_range(RequestKind::Segment, srv->url("localhost", "/media/m.bin?short=1"), 0, 1023));
  ASSERT_FALSE(short206);
  EXPECT_EQ(short206.error().full(), "range answer too short: got 512 bytes, asked for 1024");

  auto after503 = qmtest::run(ctx, client->get_range(RequestKind::Segment, srv->url("localhost", "/seq/r/503,200"), 0, 1));
  ASSERT_TRUE(after503);  // "ok" is exactly two bytes
}
