/*
 * Runs the app's balancer against a local TLS server on two loopback addresses. Name resolution
 * and random draws are scripted, so the order in which addresses are tried is known and can be
 * checked through log lines, answers and the server's request list. Requests go through the
 * balancer whole, while the last test dials an address directly and looks at the lease it gets.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "balancer.h"
#include "test_server.h"
#include "utils/log.h"

namespace asio = boost::asio;
namespace net = player::net;
namespace nb = player::net_balance;
using namespace std::chrono_literals;

namespace {

// Collects balancer messages while it exists. The filter and the sink are global, so a test should
// hold one of these at a time. The mutex covers both writing and searching, whichever thread logs.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  Logs() {
    player::log::set_filter([](player::log::Level, std::string_view t) { return t == "quellmont_desktop::balancer"; });
    player::log::set_sink([this](const player::log::Record& r) {
      std::lock_guard l(mu);
      lines.emplace_back(r.message);
    });
  }
  ~Logs() {
    // The sink captures this object, so it must be gone before the members are destroyed.
    player::log::set_sink(nullptr);
    player::log::set_filter(nullptr);
  }
  bool has(const std::string& s) {
    std::lock_guard l(mu);
    // Whole lines are compared, so a changed word or port makes the search fail.
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
};

class AppBalancer : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = qmtest::TlsServer::start({"127.0.0.1", "127.0.0.2"});
    ASSERT_TRUE(srv);
  }
  balancer::Balancer make(std::vector<net::SocketAddr> answer) {
    nb::CoreConfig c;
    c.base = net::Client::build(net::client_builder(10s, qmtest::TlsServer::ca_file())).value();
    c.factory = [](std::chrono::milliseconds l) { return net::client_builder(l, qmtest::TlsServer::ca_file()); };
    // Gives the same list for any name and port, so a test picks its addresses without DNS.
    c.resolver = [answer](std::string, std::uint16_t) -> asio::awaitable<player::Result<std::vector<net::SocketAddr>>> {
      co_return answer;
    };
    c.prober = nb::default_prober();
    // Draws the last candidate each time: of two addresses the second is tried first.
    c.rng = [](std::size_t n) { return n - 1; };
    return balancer::Balancer::with_config(std::move(c));
  }
  // The server listens on .1 and .2 only, so lo(3) has the right port but nobody behind it and the
  // connection is refused.
  net::SocketAddr lo(int last) { return net::SocketAddr::v4(127, 0, 0, static_cast<std::uint8_t>(last), srv->port()); }
  balancer::RequestBuilder get(const std::string& path, std::string method = "GET") {
    balancer::RequestBuilder b;
    b.request.method = std::move(method);
    b.request.url = srv->url("api.quellmont.test", path);
    return b;
  }
  asio::io_context ctx;
  std::unique_ptr<qmtest::TlsServer> srv;
};

}  // namespace

TEST(FullText, IllFormedBytesBecomeReplacementCharacters) {
  balancer::Full f{200, {}, {0x61, 0xFF, 0x62}};
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape before it. The A below needs the same.
  EXPECT_EQ(f.text(), "a\xEF\xBF\xBD" "b");
  // E2 82 starts a three-byte character that 41 cuts short. Both bytes together give one
  // replacement character, and the A is kept.
  f.body = {0xE2, 0x82, 0x41, 0xF0, 0x9F, 0x98, 0x80};  // truncated sequence, then a valid emoji
  EXPECT_EQ(f.text(), "\xEF\xBF\xBD" "A\xF0\x9F\x98\x80");
}

TEST_F(AppBalancer, SingleRefusingAddressIsOneAttemptAndLogged) {
  Logs logs;
  auto b = make({lo(3)});
  auto got = qmtest::run(ctx, b.send(get("/status/200")));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().connect);
  EXPECT_TRUE(logs.has("api.quellmont.test: 127.0.0.3:" + std::to_string(srv->port()) + " failed (ConnectFail), moving on"));
  // With a single address the failure is logged, but the address is not put aside.
  EXPECT_FALSE(logs.has("api.quellmont.test: 127.0.0.3:" + std::to_string(srv->port()) + " left out for 30 s"));
}

TEST_F(AppBalancer, SendReturnsLastFailingAnswerUnreadSendFullReadsIt) {
  Logs logs;
  auto b = make({lo(1), lo(2)});
  auto full = qmtest::run(ctx, b.send_full(get("/status/502")));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 502);
  // The draws try .2 first, so an answer from .1 shows that the last failing answer is the one
  // returned.
  EXPECT_EQ(full->text(), "status 502 from 127.0.0.1");
  EXPECT_TRUE(logs.has("api.quellmont.test: moving on after HTTP 502 Bad Gateway"));
  EXPECT_EQ(srv->requests().size(), 2u);

  auto unread = qmtest::run(ctx, b.send(get("/by-addr/127.0.0.1=200;127.0.0.2=404")));
  ASSERT_TRUE(unread);
  // Each address answers with its own status, and either is accepted, so this check does not
  // depend on which one is drawn.
  EXPECT_TRUE(unread->status() == 200 || unread->status() == 404);
}

TEST_F(AppBalancer, BuilderErrorsSendNothing) {
  auto b = make({lo(1), lo(2)});
  balancer::RequestBuilder bad;
  // The space in the path makes the URL invalid, which must surface as a Builder error instead of
  // a connection failure.
  bad.request.url = "https://api.quellmont.test:1/x y";
  auto got = qmtest::run(ctx, b.send(std::move(bad)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, net::HttpErrorKind::Builder);
  auto header = get("/status/200");
  // The line break in the value would start a second header on the wire, so the request has to be
  // refused before sending.
  header.request.headers.emplace_back("Authorization", "Bearer x\r\nX-Evil: 1");
  EXPECT_FALSE(qmtest::run(ctx, balancer::send_via(std::move(header), b)));
  EXPECT_TRUE(srv->requests().empty());
}

TEST_F(AppBalancer, DialSkipsRefusedAddressesAndHoldsALease) {
  auto b = make({lo(1), lo(3)});
  auto host = qmtest::run(ctx, b.host("api.quellmont.test", srv->port()));
  ASSERT_TRUE(host);
  std::vector<net::SocketAddr> tried;
  auto dialed = qmtest::run(ctx, b.dial(*host, tried));
  ASSERT_TRUE(dialed) << dialed.error().full();
  // The lease belongs to the address that connected, while tried also lists the refused one.
  EXPECT_EQ(dialed->lease.socket, lo(1));
  EXPECT_EQ(dialed->lease.connect_limit, 4s);
  EXPECT_EQ(tried.size(), 2u);  // 127.0.0.3 first (scripted draws), then 127.0.0.1
  // The count stays at one while the dialed result is alive, so this connection counts as load on
  // its address.
  EXPECT_EQ(dialed->lease.in_flight->load(), 1u);
}
