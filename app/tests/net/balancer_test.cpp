/*
 * Sends requests through a balancer to a local test service on several loopback addresses, and
 * checks which addresses are tried, in what order, and when a call moves on to the next one. The
 * fixture starts the service, scripts its answers by path, and builds a balancer whose resolver
 * and random draw are fixed, so the order of attempts is known. Its tests run each call to its end
 * on the fixture's io_context, then compare the service's request log, which keeps growing within
 * a test, with the expected attempts.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "net/balancer.h"
#include "net_test_support.h"
#include "support/log_capture.h"

namespace asio = boost::asio;
namespace net = player::net;
namespace nb = player::net_balance;
using namespace std::chrono_literals;

namespace {

class AppBalancer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = localsvc::LocalService::start({.addresses = {"127.0.0.1", "127.0.0.2"}, .dead_addresses = {"127.0.0.4"}});
    ASSERT_TRUE(s.ok()) << s.error().full();
    srv.emplace(std::move(*s));
    ASSERT_TRUE(srv->set_fault("/ok", {.status = 200, .body = "ok"}).ok());
  }
  // A failed ASSERT leaves this helper, not the calling test, which goes on with its next line.
  void fault(std::string_view prefix, const localsvc::Fault& f) { ASSERT_TRUE(srv->set_fault(prefix, f).ok()); }
  std::vector<localsvc::LoggedRequest> log() { return qmtest::requests(*srv); }
  balancer::Balancer make(std::vector<net::SocketAddr> answer) {
    nb::CoreConfig c;
    c.base = net::Client::build(netctx, net::client_builder(10s, localsvc::LocalService::ca_file())).value();
    c.factory = [](std::chrono::milliseconds l) { return net::client_builder(l, localsvc::LocalService::ca_file()); };
    // Ignores the asked name and port, so api.quellmont.test needs no DNS. The coroutine reads
    // `answer` from the lambda's closure, so the stored function must outlive the calls it starts.
    c.resolver = [answer](std::string, std::uint16_t) -> asio::awaitable<player::Result<std::vector<net::SocketAddr>>> {
      co_return answer;
    };
    c.prober = nb::default_prober();
    // Picks the last of n candidates: lo(1), lo(3), lo(4) are tried as 4, 3, 1. It needs n of at
    // least 1, since 0 - 1 wraps to the largest size_t.
    c.rng = [](std::size_t n) { return n - 1; };
    return balancer::Balancer::with_config(std::move(c));
  }
  net::SocketAddr lo(int last) { return net::SocketAddr::v4(127, 0, 0, static_cast<std::uint8_t>(last), srv->port()); }
  balancer::RequestBuilder get(const std::string& path, std::string method = "GET") {
    balancer::RequestBuilder b;
    b.request.method = std::move(method);
    b.request.url = srv->url("api.quellmont.test", path);
    return b;
  }
  // Declared before netctx, which uses its executor, and so destroyed after it.
  asio::io_context ctx;
  std::shared_ptr<net::NetContext> netctx = net::NetContext::create(ctx.get_executor());
  std::optional<localsvc::LocalService> srv;
  void TearDown() override { netctx->close(); }
};

}  // namespace

TEST(FullText, IllFormedBytesBecomeReplacementCharacters) {
  balancer::Full f{200, {}, {0x61, 0xFF, 0x62}};
  // 0xFF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split
  // because b is a hex digit and would join the escape before it.
  EXPECT_EQ(f.text(), "a\xEF\xBF\xBD" "b");
  f.body = {0xE2, 0x82, 0x41, 0xF0, 0x9F, 0x98, 0x80};  // truncated sequence, then a valid emoji
  EXPECT_EQ(f.text(), "\xEF\xBF\xBD" "A\xF0\x9F\x98\x80");
}

// With a single address there is nothing to move on to: the connection error is the result, and
// the address is not left out for 30 s as it is when others remain.
TEST_F(AppBalancer, SingleRefusingAddressIsOneAttemptAndLogged) {
  player::testing::LogCapture logs("quellmont_desktop::balancer");
  auto b = make({lo(3)});
  auto got = qmtest::run(ctx, b.send(get("/ok")));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().connect);
  EXPECT_TRUE(logs.has("api.quellmont.test: 127.0.0.3:" + std::to_string(srv->port()) + " failed (ConnectFail), moving on"));
  EXPECT_FALSE(logs.has("api.quellmont.test: 127.0.0.3:" + std::to_string(srv->port()) + " left out for 30 s"));
}

TEST_F(AppBalancer, SendReturnsLastFailingAnswerUnreadSendFullReadsIt) {
  player::testing::LogCapture logs("quellmont_desktop::balancer");
  auto b = make({lo(1), lo(2)});
  for (const char* a : {"127.0.0.1", "127.0.0.2"})
    fault("/bad", {.status = 502, .body = std::string("status 502 from ") + a, .address = a});
  // A 502 moves the call on, but when the last address gives one too, that answer is returned as a
  // result and not as an error.
  auto full = qmtest::run(ctx, b.send_full(get("/bad")));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 502);
  EXPECT_EQ(full->text(), "status 502 from 127.0.0.1");
  EXPECT_TRUE(logs.has("api.quellmont.test: moving on after HTTP 502 Bad Gateway"));
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].local_address, "127.0.0.2");  // scripted draws: last address first
  EXPECT_EQ(reqs[1].local_address, "127.0.0.1");

  auto unread = qmtest::run(ctx, b.send(get("/bad")));
  ASSERT_TRUE(unread);
  EXPECT_EQ(unread->status(), 502);
  EXPECT_EQ(log().size(), 4u);

  // 404 says nothing against the address: returned at once.
  fault("/gone", {.status = 404, .address = "127.0.0.2"});
  auto gone = qmtest::run(ctx, b.send_full(get("/gone")));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(log().size(), 5u);
}

TEST_F(AppBalancer, BuilderErrorsSendNothing) {
  auto b = make({lo(1), lo(2)});
  balancer::RequestBuilder bad;
  bad.request.url = "https://api.quellmont.test:1/x y";
  auto got = qmtest::run(ctx, b.send(std::move(bad)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, net::HttpErrorKind::Builder);
  auto header = get("/ok");
  // The line break would end this header and start another, so the request is refused before
  // anything is sent.
  header.request.headers.emplace_back("Authorization", "Bearer x\r\nX-Evil: 1");
  EXPECT_FALSE(qmtest::run(ctx, balancer::send_via(std::move(header), b)));
  EXPECT_TRUE(log().empty());
}

TEST_F(AppBalancer, DialSkipsRefusedAddressesAndHoldsALease) {
  auto b = make({lo(1), lo(3)});
  auto host = qmtest::run(ctx, b.host("api.quellmont.test", srv->port()));
  ASSERT_TRUE(host);
  std::vector<net::SocketAddr> tried;
  auto dialed = qmtest::run(ctx, b.dial(*host, tried));
  ASSERT_TRUE(dialed) << dialed.error().full();
  EXPECT_EQ(dialed->lease.socket, lo(1));
  EXPECT_EQ(dialed->lease.connect_limit, 4s);
  EXPECT_EQ(tried.size(), 2u);  // 127.0.0.3 first (scripted draws), then 127.0.0.1
  // One, because `dialed` still holds its lease.
  EXPECT_EQ(dialed->lease.in_flight->load(), 1u);
}

TEST_F(AppBalancer, DeadAddressCostsTheConnectLimitThenLeftOut) {
  player::testing::LogCapture logs("quellmont_desktop::balancer");
  auto b = make({lo(1), lo(3), lo(4)});
  auto start = std::chrono::steady_clock::now();
  auto got = qmtest::run(ctx, b.send_full(get("/ok")));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->text(), "ok");
  EXPECT_GE(took, 3900ms);
  EXPECT_LT(took, 7s);
  const auto p = std::to_string(srv->port());
  for (const char* a : {"127.0.0.4", "127.0.0.3"}) {
    EXPECT_TRUE(logs.has("api.quellmont.test: " + std::string(a) + ":" + p + " failed (ConnectFail), moving on")) << a;
    EXPECT_TRUE(logs.has("api.quellmont.test: " + std::string(a) + ":" + p + " left out for 30 s")) << a;
  }
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].local_address, "127.0.0.1");
  EXPECT_EQ(reqs[0].header("Host"), "api.quellmont.test:" + p);
}

// A refused connection has carried no request, so the POST may go to the next address. Once an
// address has answered, even with 502, the POST is not sent again.
TEST_F(AppBalancer, PostMovesOnOnlyBeforeTheConnection) {
  auto b = make({lo(1), lo(2), lo(3)});
  fault("/post", {.status = 502, .method = "POST"});
  auto post = get("/post", "POST");
  post.request.body = net::make_bytes(std::string_view("{}"));
  auto got = qmtest::run(ctx, b.send_full(std::move(post)));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->status, 502);
  auto reqs = log();
  ASSERT_EQ(reqs.size(), 1u);  // 127.0.0.3 refused, 127.0.0.2 answered 502: no third try
  EXPECT_EQ(reqs[0].local_address, "127.0.0.2");
  EXPECT_EQ(reqs[0].body, "{}");
}

TEST_F(AppBalancer, RetryAfterAnswerEndsTheCallAndPinsKeepTheirConnections) {
  auto b = make({lo(1), lo(2)});
  fault("/busy", {.status = 503, .retry_after = "120"});
  auto busy = qmtest::run(ctx, b.send_full(get("/busy")));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(log().size(), 1u);  // says nothing against the address: no other address tried

  // Without Retry-After the same status does count against the address, so both are asked: 1 + 2 =
  // 3 requests.
  fault("/down", {.status = 503});
  auto down = qmtest::run(ctx, b.send_full(get("/down")));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(log().size(), 3u);  // moved on once

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(qmtest::run(ctx, b.send_full(get("/ok"))));
  std::map<std::string, std::set<std::uint16_t>> ports;
  // The peer port is the client's end of the connection, so one port seen twice at an address
  // means a reused connection.
  for (auto& r : log()) ports[r.local_address].insert(r.peer_port);
  ASSERT_EQ(ports.size(), 2u);
  // Each pinned client keeps its own connections; none is shared between addresses.
  for (auto p1 : ports["127.0.0.1"]) EXPECT_EQ(ports["127.0.0.2"].count(p1), 0u);
  EXPECT_LE(ports["127.0.0.2"].size(), 2u);
}
